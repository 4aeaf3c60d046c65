#pragma once
// Protection of small secrets (the master key, the focus-lock setting) so
// that only the same user of this machine can read them back: on Windows
// CryptProtectData / CryptUnprotectData, here a format of our own.
//
// A random 32-byte wrapping key is kept outside the data folder, in one of
// two places:
//   - the desktop's Secret Service (the keyring: GNOME Keyring, KWallet,
//     KeePassXC ...) through libsecret, as an item of the schema
//     "app.vellmoran.desktop.WrappingKey";
//   - when this session has no Secret Service at all, a file of 32 bytes,
//     0600, in "$XDG_CONFIG_HOME/vellmoran/keys" (default ~/.config), whose
//     folders are 0700 and must pass check_private_dir.
//
// A key is found by a random 16-byte key id that the blob carries, so a
// blob keeps opening when its data folder is renamed, moved or reached
// through another path: the keyring item has the attributes
// application = "vellmoran" and key-id = <the id in lower-case hex>, the key
// file is named <the id in lower-case hex>.key, and the data folder's path
// is only the keyring item's readable label. Blobs of version 1, written
// before key ids, name no id: their key is found by the data folder's path
// (keyring attribute data-folder = <path>; key file named by the lower-case
// hex of a 16-byte BLAKE2b hash of the path, then ".key"), the path taken as
// given, made absolute and lexically normal (links are not resolved). They
// still open at the path they were made for; nothing new is sealed that
// way unless the caller asks to share a version-1 key.
//
// The protected blob, version 2:
//   byte 0       version, 2
//   byte 1       where the key lives: 1 Secret Service, 2 key file
//   bytes 2..17  the key id
//   bytes 18..41 a random 24-byte nonce
//   the rest     XChaCha20-Poly1305 of the plaintext (tag at the end),
//                with associated data "vellmoran/v1/user-bound" followed by
//                bytes 0 to 17.
// Version 1 (still read): version 1, the location byte, the nonce, the
// sealed plaintext, with associated data "vellmoran/v1/user-bound" followed
// by bytes 0 and 1.
// The blob names its key's home, so reading it never depends on which store
// this session happens to pick: a blob sealed under a file key still opens
// when a keyring appears later, and a blob sealed in the keyring is never
// looked for in a file. The header is authenticated, so changing where a
// blob points, or its key id, only makes it fail to open.
//
// Which store a new key goes to (protect only):
//   - no session bus named (DBUS_SESSION_BUS_ADDRESS unset or empty and no
//     socket at "$XDG_RUNTIME_DIR/bus"), or a bus on which no program owns
//     or can be started for the name "org.freedesktop.secrets": the key
//     file, and the result says so (KeyLocation::file), so the caller can
//     warn that the key is kept in a file;
//   - otherwise the Secret Service. A bus that is named but does not
//     answer, a keyring that is locked, a refused prompt or a failing call
//     are errors (store_failed); they never fall back to the file, which
//     would quietly leave a second, weaker key.
//
// The keyring is never asked to show a prompt (to unlock, or to confirm a
// deletion) unless a caller passes KeyringPrompts::allowed, which only the
// creation of a new key for a new account does: finding, opening and
// forgetting never wait on the user, so a locked keyring is a plain error.
//
// A key is created only by protect. Unprotect never creates one: a missing
// key is reported as key_absent, so a keyring that could not be asked can
// never look like a lost key.
//
// Secrets are held in wiping memory here; error details never carry key
// bytes or plaintext.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/wiping.hpp"

namespace qv::platform {

// Where a blob's wrapping key lives (byte 1 of the blob).
enum class KeyLocation : std::uint8_t {
  secret_service = 1,
  file = 2,
};

enum class ProtectionFailure : std::uint8_t {
  // Unprotect only. The store was asked and holds no key for this data
  // folder: the key is gone (another user, another machine, a wiped
  // keyring, a deleted key file). Nothing can open the blob any more.
  key_absent,
  // Unprotect only. Not a blob of ours (too short, unknown version or
  // location), sealed under another key (another user's or an older key of
  // this folder), or altered. Nothing can open it with the key at hand.
  blob_rejected,
  // The store could not be asked or could not keep the key: no session bus
  // or no Secret Service for a blob whose key lives in the keyring, a bus
  // that does not answer, a keyring that stays locked, a failed call, a key
  // file or its folder that cannot be read, written or trusted, or a stored
  // key that is not 32 bytes. The key may well still exist; trying again
  // later (keyring unlocked, desktop session) may succeed.
  store_failed,
};

// The random id that names a wrapping key (blob version 2).
inline constexpr std::size_t kKeyIdSize = 16;
using KeyId = std::array<std::uint8_t, kKeyIdSize>;

// One wrapping key as a store looks it up.
struct KeyName {
  // The key's id; none for a version-1 key, which is found by `folder`.
  std::optional<KeyId> id;
  // The data folder, absolute and lexically normal: the lookup of a
  // version-1 key, only a readable label of a key with an id.
  Path folder;

  // What a store files the key under: the id in lower-case hex, or the
  // folder's path for a version-1 key.
  std::string lookup() const;
};

// What a blob's header says about its key: where it lives and its id (none
// for version 1). Read from the header alone, so not yet authenticated: a
// blob whose header was altered simply fails to open under it.
struct BlobKey {
  KeyLocation location;
  std::optional<KeyId> id;
};

// The key a blob names, or none for bytes that are no blob of ours (too
// short, unknown version or location). Reads nothing but the header.
std::optional<BlobKey> blob_key(std::span<const std::uint8_t> blob);

// Where the key that sealed `blob` lives, as its header says (byte 1 of a
// blob of a version this build reads); none for anything else. Nothing is
// opened or checked beyond the header.
std::optional<KeyLocation> blob_key_location(std::span<const std::uint8_t> blob) noexcept;

// Whether the keyring may show the user a prompt (to unlock a collection,
// or to confirm a deletion) and wait for the answer.
enum class KeyringPrompts : std::uint8_t { never, allowed };

struct ProtectionError {
  ProtectionFailure kind;
  // What failed, for a plain error text: the library's or system's
  // description, or a Turkish sentence where the check is ours. Never key
  // bytes or plaintext. Empty for key_absent and blob_rejected.
  std::string detail;
  // store_failed only: the store that could not be asked, so the user is
  // pointed at the keyring or at the key file, not at one they do not use;
  // none when the failure came before any store (the data folder could not
  // be named).
  std::optional<KeyLocation> store = std::nullopt;
};

struct ProtectedBlob {
  std::vector<std::uint8_t> blob;
  KeyLocation location;  // file: the keyring was not there; warn the user
};

struct UnprotectedBytes {
  WipingBytes plaintext;  // exactly the bytes given to protect; may be empty
  KeyLocation location;
};

// One place a wrapping key can be kept. The Secret Service and the key file
// implement it; tests put in fakes.
class WrappingKeyStore {
 public:
  virtual ~WrappingKeyStore() = default;

  // Whether this store exists for this user right now: true, false (the
  // store is not there at all, e.g. no Secret Service in this session), or
  // an error text when that cannot be told (a named bus that does not
  // answer). The key file store is always there.
  virtual std::expected<bool, std::string> available() = 0;

  // The key kept under `name`: the key, none when the store was asked and
  // holds none, or an error text when the store could not be asked or what
  // it holds is not a 32-byte key (locked keyring, failed call, unreadable
  // file). Never creates anything and never prompts.
  virtual std::expected<std::optional<WipingKey>, std::string> find(const KeyName& name) = 0;

  // Keeps `key` under `name` unless a key is already there, and answers
  // the key the store holds afterwards (the given one, or one that another
  // process stored first, so two racing first writes agree on one key).
  virtual std::expected<WipingKey, std::string> create(const KeyName& name, WipingKey key) = 0;

  // Removes every key kept under `name`, so nothing sealed under it opens
  // any more. Nothing there is success. An error text when the store could
  // not be asked or a key may still be there (locked keyring, a deletion
  // that wanted a prompt, failed call, a file that could not be deleted).
  // Never prompts.
  virtual std::expected<void, std::string> forget(const KeyName& name) = 0;
};

// The two stores protect and unprotect consult. Not owned.
struct KeyStores {
  WrappingKeyStore& secret_service;
  WrappingKeyStore& file;
};

// Checks the key file's folder when it exists, as every use of it does
// (check_private_dir: the user's own, narrowed to 0700, in a folder no one
// else can change), creating nothing. Success when it is not there (or no
// configuration folder can be named); otherwise check_private_dir's text.
std::expected<void, std::string> check_key_folder_if_present();

// The key file's folder: "$XDG_CONFIG_HOME/vellmoran/keys" (the
// configuration folder falling back to ~/.config, then to the home folder
// of the password database), as the key file store reads it afresh on
// every use. An error text when no configuration folder can be named.
// Creates and checks nothing.
std::expected<Path, std::string> key_file_folder();

// Where a fresh key would go if protect_for_user made one now: the choice
// it makes when no key is reused (see "Which store a new key goes to"),
// taken by the same question to the keyring (whether it is there) and
// nothing more: no key, file or folder is made, nothing is unlocked and no
// prompt is shown. A new account's master key takes exactly this road, so
// the page can say before creation where that key will be kept.
//   - the Secret Service: {secret_service, empty folder};
//   - the key file: {file, key_file_folder()};
//   - an error text when the keyring's presence cannot be told (a named
//     bus that does not answer), or the key file would be chosen and no
//     configuration folder can be named: protect would fail then as well.
struct FreshKeyHome {
  KeyLocation location;
  Path key_folder;  // the key file's folder; empty for the Secret Service
};
std::expected<FreshKeyHome, std::string> fresh_key_home();
std::expected<FreshKeyHome, std::string> fresh_key_home(KeyStores stores);

// The real stores. The choice between them and the key file's folder read
// the environment afresh on every call; libsecret, once connected, keeps its
// connection to the bus for the life of the process. The keyring store
// shows a prompt only when made with KeyringPrompts::allowed, and then only
// while storing a new key; otherwise whatever would need one (a locked
// collection, a deletion the keyring wants confirmed) fails at once.
std::unique_ptr<WrappingKeyStore> make_secret_service_store(
    KeyringPrompts prompts = KeyringPrompts::never);
std::unique_ptr<WrappingKeyStore> make_key_file_store();

// Seals `plaintext` for the current user. The key: the first of `reuse`
// (keys named by other blobs of this data folder) that its store holds, a
// store this session does not have being passed over; the blob then has
// that key's version (1 for a version-1 key). When none is held, a fresh
// key under a fresh id in the store chosen as above, and a version-2
// blob; while a wipe runs none is made and the detail is kWipeBegunText
// (platform/wipe_gate.hpp). `data_dir` is the label of a fresh key and the
// lookup of a version-1 one. Errors: store_failed only (a store that was there but
// could not be asked stops the search, so a locked keyring never leads to
// a second key). The input is not wiped (the caller owns it).
std::expected<ProtectedBlob, ProtectionError> protect_for_user(
    const Path& data_dir, std::span<const std::uint8_t> plaintext,
    std::span<const BlobKey> reuse = {}, KeyringPrompts prompts = KeyringPrompts::never);

// Opens a blob made by protect_for_user, asking only the store the blob
// names, for the key its id names (a version-1 blob: the key of
// `data_dir`). Errors: blob_rejected, key_absent or store_failed as
// described at ProtectionFailure. Never prompts. The plaintext comes back
// in wiping memory; every temporary copy of key or plaintext is wiped.
std::expected<UnprotectedBytes, ProtectionError> unprotect_for_user(
    const Path& data_dir, std::span<const std::uint8_t> blob);

// A store in which forget_user_key could not make sure the key is gone.
struct KeyNotForgotten {
  KeyLocation location;
  std::string detail;  // as ProtectionError::detail
  // The store is not there in this session at all (a keyring of another
  // desktop session), so it could not even be asked.
  bool unreachable = false;
};

// Forgets the wrapping keys of a data folder in both stores, so that every
// blob sealed under them (copies and recovered disk blocks included) stops
// opening for good: on journalled, copy-on-write and flash storage this is
// the erase that works. The keys: the version-1 key of `data_dir` and each
// key of `keys` (read from the folder's blobs before they are destroyed),
// each asked for in both stores, since a header is not trusted before it
// opens. The keyring is asked only when this session has one, and never
// with a prompt: a key that a blob says is in a keyring, in a session
// without one, stays there and is answered as unreachable. The key file is
// overwritten before it is deleted. One store failing does not stop the
// other. Answers each store that may still hold a key, once, none when
// they are gone (or were never there).
std::vector<KeyNotForgotten> forget_user_key(const Path& data_dir,
                                             std::span<const BlobKey> keys = {});

// The same three operations over given stores (tests inject fakes). The
// real functions above are these with the two system stores.
std::expected<ProtectedBlob, ProtectionError> protect_for_user(
    KeyStores stores, const Path& data_dir, std::span<const std::uint8_t> plaintext,
    std::span<const BlobKey> reuse = {});
std::expected<UnprotectedBytes, ProtectionError> unprotect_for_user(
    KeyStores stores, const Path& data_dir, std::span<const std::uint8_t> blob);
std::vector<KeyNotForgotten> forget_user_key(KeyStores stores, const Path& data_dir,
                                             std::span<const BlobKey> keys = {});

}  // namespace qv::platform
