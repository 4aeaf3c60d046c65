#pragma once
// Protection of small secrets (the master key, the focus-lock setting) so
// that only the same user of this machine can read them back: on Windows
// CryptProtectData / CryptUnprotectData, here a format of our own.
//
// A random 32-byte wrapping key is kept per data folder, outside the data
// folder, in one of two places:
//   - the desktop's Secret Service (the keyring: GNOME Keyring, KWallet,
//     KeePassXC ...) through libsecret, as an item of the schema
//     "app.vellmoran.desktop.WrappingKey" with the attributes
//     application = "vellmoran" and data-folder = <the data folder's path>;
//   - when this session has no Secret Service at all, a file of 32 bytes,
//     0600, in "$XDG_CONFIG_HOME/vellmoran/keys" (default ~/.config), whose
//     folders are 0700 and must pass check_private_dir. Its name is the
//     lower-case hex of a 16-byte BLAKE2b hash of the data folder's path,
//     then ".key".
// The data folder's path is taken as given, made absolute and lexically
// normal (links are not resolved, so the folder need not exist yet).
//
// The protected blob:
//   byte 0       version, 1
//   byte 1       where the key lives: 1 Secret Service, 2 key file
//   bytes 2..25  a random 24-byte nonce
//   the rest     XChaCha20-Poly1305 of the plaintext (tag at the end),
//                with associated data "vellmoran/v1/user-bound" followed by
//                bytes 0 and 1.
// The blob names its key's home, so reading it never depends on which store
// this session happens to pick: a blob sealed under a file key still opens
// when a keyring appears later, and a blob sealed in the keyring is never
// looked for in a file. The header is authenticated, so changing where a
// blob points only makes it fail to open.
//
// Which store a new key goes to (protect only):
//   - no session bus named (DBUS_SESSION_BUS_ADDRESS unset or empty and no
//     socket at "$XDG_RUNTIME_DIR/bus"), or a bus on which no program owns
//     or can be started for the name "org.freedesktop.secrets": the key
//     file, and the result says so (KeyLocation::file), so the caller can
//     warn that the key is kept in a file;
//   - otherwise the Secret Service. A bus that is named but does not
//     answer, a keyring that is locked and stays locked, a dismissed unlock
//     prompt or a failing call are errors (store_failed); they never fall
//     back to the file, which would quietly leave a second, weaker key.
//
// A key is created only by protect, and only when the chosen store holds
// none for the data folder. Unprotect never creates one: a missing key is
// reported as key_absent, so a keyring that could not be asked can never
// look like a lost key.
//
// Secrets are held in wiping memory here; error details never carry key
// bytes or plaintext.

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

struct ProtectionError {
  ProtectionFailure kind;
  // What failed, for a plain error text: the library's or system's
  // description, or a Turkish sentence where the check is ours. Never key
  // bytes or plaintext. Empty for key_absent and blob_rejected.
  std::string detail;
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

  // The key kept for `data_dir`: the key, none when the store was asked and
  // holds none, or an error text when the store could not be asked or what
  // it holds is not a 32-byte key (locked keyring, failed call, unreadable
  // file). Never creates anything.
  virtual std::expected<std::optional<WipingKey>, std::string> find(const Path& data_dir) = 0;

  // Keeps `key` for `data_dir` unless a key is already there, and answers
  // the key the store holds afterwards (the given one, or one that another
  // process stored first, so two racing first writes agree on one key).
  virtual std::expected<WipingKey, std::string> create(const Path& data_dir, WipingKey key) = 0;

  // Removes every key kept for `data_dir`, so nothing sealed under it opens
  // any more. Nothing there is success. An error text when the store could
  // not be asked or a key may still be there (locked keyring, failed call,
  // a file that could not be deleted).
  virtual std::expected<void, std::string> forget(const Path& data_dir) = 0;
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

// The real stores. The choice between them and the key file's folder read
// the environment afresh on every call; libsecret, once connected, keeps its
// connection to the bus for the life of the process.
std::unique_ptr<WrappingKeyStore> make_secret_service_store();
std::unique_ptr<WrappingKeyStore> make_key_file_store();

// Seals `plaintext` for the current user under the wrapping key of
// `data_dir` (see above for which store and when a key is created).
// Errors: store_failed only. The input is not wiped (the caller owns it).
std::expected<ProtectedBlob, ProtectionError> protect_for_user(
    const Path& data_dir, std::span<const std::uint8_t> plaintext);

// Opens a blob made by protect_for_user for the same data folder, asking
// only the store the blob names. Errors: blob_rejected, key_absent or
// store_failed as described at ProtectionFailure. The plaintext comes back
// in wiping memory; every temporary copy of key or plaintext is wiped.
std::expected<UnprotectedBytes, ProtectionError> unprotect_for_user(
    const Path& data_dir, std::span<const std::uint8_t> blob);

// Where the key that sealed `blob` lives, as its header says (byte 1 of a
// blob of a version this build reads); none for anything else. Nothing is
// opened or checked beyond the header.
std::optional<KeyLocation> blob_key_location(std::span<const std::uint8_t> blob) noexcept;

// A store in which forget_user_key could not make sure the key is gone.
struct KeyNotForgotten {
  KeyLocation location;
  std::string detail;  // as ProtectionError::detail
  // The store is not there in this session at all (a keyring of another
  // desktop session), so it could not even be asked.
  bool unreachable = false;
};

// Forgets the wrapping key of `data_dir` in both stores, so that every blob
// sealed for it (copies and recovered disk blocks included) stops opening
// for good: on journalled, copy-on-write and flash storage this is the
// erase that works. The keyring is asked only when this session has one;
// the key file is overwritten before it is deleted. One store failing does
// not stop the other. Answers the stores that may still hold the key, none
// when it is gone (or was never there). `sealed_in` is where the data
// folder's blob says its key lives (blob_key_location of master.bin, read
// before it was destroyed): a keyring key in a session without a keyring
// stays there, and is answered as unreachable.
std::vector<KeyNotForgotten> forget_user_key(const Path& data_dir,
                                             std::optional<KeyLocation> sealed_in = std::nullopt);

// The same three operations over given stores (tests inject fakes). The
// real functions above are these with the two system stores.
std::expected<ProtectedBlob, ProtectionError> protect_for_user(
    KeyStores stores, const Path& data_dir, std::span<const std::uint8_t> plaintext);
std::expected<UnprotectedBytes, ProtectionError> unprotect_for_user(
    KeyStores stores, const Path& data_dir, std::span<const std::uint8_t> blob);
std::vector<KeyNotForgotten> forget_user_key(KeyStores stores, const Path& data_dir,
                                             std::optional<KeyLocation> sealed_in = std::nullopt);

}  // namespace qv::platform
