#pragma once
// The data folder's custody files: master.bin, keystore.bin and lock.bin.
//
// master.bin holds the 32-byte master key sealed for the current user
// (platform/user_protection.hpp: a wrapping key in the desktop keyring, or
// in a 0600 key file when this session has none). keystore.bin holds the
// whole vault file masked under the master key (crypto/mask.hpp), so its
// length changes from one save to the next. lock.bin holds the focus-lock
// time, 8 bytes little-endian, sealed like master.bin.
//
// Every file is replaced through the atomic writer (0600, temporary file,
// flush, rename, folder flush). A crash can leave the temporary file
// ("<name>.tmp") beside a file; the readers of master.bin and keystore.bin
// delete it before they read and never use it to recover anything.
//
// The error texts are what the page shows; callers pass them on unchanged.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/user_protection.hpp"

namespace qv::app {
class AppState;
}

namespace qv::custody {

using platform::Path;

// "<data folder>/<name>" for each file; none when no data folder can be
// named (APPDATA and its stand-ins). Nothing is created or checked.
std::optional<Path> master_key_path();
std::optional<Path> keystore_path();
std::optional<Path> attempts_path();
std::optional<Path> lock_setting_path();

inline constexpr std::string_view kNoDataFolder = platform::kNoDataFolderText;
inline constexpr std::string_view kMasterMissing = "keystore-master yok";
inline constexpr std::string_view kMasterDoesNotOpen =
    "keystore-master çözülemedi (başka kullanıcı/bozuk?)";
inline constexpr std::string_view kMasterCorrupt = "keystore-master bozuk";
// master.bin or keystore.bin is there but cannot be read (a folder, a
// link, a FIFO, no permission, far too large), or the data folder is not
// the user's own; the file and the system's words follow.
inline constexpr std::string_view kMasterUnreadable = "keystore-master okunamadı";
inline constexpr std::string_view kKeystoreUnreadable = "keystore okunamadı";
inline constexpr std::string_view kKeystoreMissing = "keystore yok";
// keystore.bin was read but is no vault under the master key that opens
// master.bin: its mask does not authenticate (cut short, zeroed, altered,
// another account's file), or it has a size no vault of ours has. The
// account in it is lost; the way out is the same reset as for a lost key.
inline constexpr std::string_view kKeystoreDamaged =
    "Kasa dosyası bozuk: keystore.bin bu cihazın ana anahtarıyla açılmıyor (yarım kalmış, "
    "üzerine yazılmış ya da başka bir hesabın dosyası). İçindeki hesap hiçbir şifreyle "
    "açılamaz; kalıntıları silip sıfırdan başlayabilirsin.";
// The keyring was there but could not be asked (locked, not answering):
// the key may well exist, so this is never taken for a lost key.
inline constexpr std::string_view kKeyringUnavailable =
    "anahtarlığa ulaşılamadı — kilitliyse aç ve yeniden dene";
// The key file (the store of a session without a keyring) could not be
// read or trusted; the file and its problem follow. Like a locked keyring,
// this is not a lost key: the file may be put right.
inline constexpr std::string_view kKeyFileUnavailable =
    "anahtar dosyasına ulaşılamadı — ana anahtarını bu kullanıcıya bağlayan anahtar bu dosyada";
// Sealing for the user failed (the stand-in of "DPAPI koruma başarısız").
inline constexpr std::string_view kProtectFailed = "kullanıcı anahtarıyla koruma başarısız";

// The one warning queued when the wrapping key lives in the key file.
inline constexpr std::string_view kKeyFileNotice =
    "⚠️ Bu oturumda anahtarlık (Secret Service) yok: ana anahtarını bu kullanıcıya "
    "bağlayan "
    "anahtar bir dosyada, $XDG_CONFIG_HOME/vellmoran/keys (çoğunlukla ~/.config/vellmoran/keys) "
    "içinde duruyor. O dosyayı veri klasörüyle birlikte ele geçiren, şifre sormadan ana anahtara "
    "ulaşır (kasayı açmak için yine şifren gerekir). Bir anahtarlık (GNOME Keyring, KWallet) "
    "kullanman önerilir.";

// keystore_exists: keystore.bin's metadata can be read. Creates nothing.
bool keystore_exists();

// Why load_master_key failed.
enum class MasterKeyFailure : std::uint8_t {
  no_data_folder,       // kNoDataFolder
  missing,              // kMasterMissing: nothing at all at master.bin
  unreadable,           // kMasterUnreadable, with the file and the system's words
  does_not_open,        // kMasterDoesNotOpen: the key is gone or the blob is not ours
  corrupt,              // kMasterCorrupt: it opened to other than 32 bytes
  keyring_unavailable,  // the store could not be asked: kKeyringUnavailable, or
                        // kKeyFileUnavailable for the key file, with its words after it
};

struct MasterKeyError {
  MasterKeyFailure kind;
  std::string text;  // the page's sentence
};

// Whether the master key is lost for good: master.bin missing, a blob that
// no key here opens (the key is absent or another), or one that opens to
// the wrong length. A keyring that could not be asked is not a loss, and
// neither is a missing data folder, nor a master.bin that is there but
// cannot be read (it may be put right, and the reset cannot be undone).
bool master_key_lost(const MasterKeyError& error) noexcept;

struct LoadedMasterKey {
  crypto::Secret<32> key;
  platform::KeyLocation location;  // file: queue note_key_location's warning
};

// load_master_key: checks the data folder when it exists
// (check_data_dir_if_present; its failure is `unreadable`), removes a
// leftover master.bin.tmp (errors ignored), reads master.bin (nothing
// there: `missing`; anything else that keeps it from being read, a link,
// FIFO or folder in its place included: `unreadable`), opens it for this
// user and data folder, and checks the length. The opened plaintext is
// wiped on every path.
std::expected<LoadedMasterKey, MasterKeyError> load_master_key();
std::expected<LoadedMasterKey, MasterKeyError> load_master_key(platform::KeyStores stores);

// Seals the master key for this user under a fresh wrapping key (its id
// goes into the blob, so the key is found wherever the folder is moved) and
// writes master.bin (account creation): while a wipe runs nothing is done
// and the answer is kWipeBegunText (platform/wipe_gate.hpp: the key and
// the file are one write the wipe waits for); the data folder is created
// when missing and checked (ensure_data_dir's text when that fails);
// kProtectFailed followed by the store's words when sealing fails; the
// system's text when the write fails. Storing the new key may ask the user
// to unlock the keyring. The key of a master.bin it replaces is left where
// it is (the file may be another account's, copied here). Answers where
// the key lives.
std::expected<platform::KeyLocation, std::string> save_master_key(crypto::Key32 master_key);
std::expected<platform::KeyLocation, std::string> save_master_key(platform::KeyStores stores,
                                                                  crypto::Key32 master_key);

// Why read_keystore failed.
enum class KeystoreFailure : std::uint8_t {
  no_data_folder,  // kNoDataFolder
  missing,         // kKeystoreMissing: nothing at all at keystore.bin
  unreadable,      // kKeystoreUnreadable, with the file and the system's words
  damaged,         // kKeystoreDamaged: read, but no vault under this master key
};

struct KeystoreError {
  KeystoreFailure kind;
  std::string text;  // the page's sentence
};

// read_keystore: removes a leftover keystore.bin.tmp, reads keystore.bin
// and unmasks it under the master key. Nothing there: `missing`; something
// there that cannot be read (a folder, a link, a FIFO, no permission):
// `unreadable`, which may be put right and so is never taken for damage. A
// regular file larger than any masked vault, a mask that does not
// authenticate under this key, or an unmasked file that is not exactly one
// vault file (131228 bytes): `damaged`. The plaintext wipes itself.
std::expected<crypto::SecretBytes, KeystoreError> read_keystore(crypto::Key32 master_key);

// read_keystore with the failure as its text alone.
std::expected<crypto::SecretBytes, std::string> load_keystore(crypto::Key32 master_key);

// save_keystore: creates the data folder when missing and checks it
// (ensure_data_dir's text),
// masks the vault file afresh (new nonce and padding every time) and
// replaces keystore.bin atomically; a failed write answers the system's
// text alone and leaves the old file in place.
std::expected<void, std::string> save_keystore(crypto::ByteView vault_file,
                                               crypto::Key32 master_key);

// The focus-lock times the setting may hold; anything else reads as the
// default.
inline constexpr std::uint64_t kLockSettingDefault = 300;
bool lock_setting_allowed(std::uint64_t secs) noexcept;

// The focus-lock time of lock.bin's opened plaintext: exactly 8 bytes
// little-endian holding 0, 60, 300 or 900; anything else is 300.
std::uint64_t decode_lock_setting(std::span<const std::uint8_t> plaintext) noexcept;

// The focus-lock time stored in lock.bin: 300 when the file is missing,
// does not open (for whatever reason) or holds anything but an allowed
// value. Never fails. When it opened under the key file, `location` says so.
struct LockSetting {
  std::uint64_t secs = kLockSettingDefault;
  std::optional<platform::KeyLocation> location;
};
LockSetting read_lock_setting();
LockSetting read_lock_setting(platform::KeyStores stores);

// Writes lock.bin with an allowed value: "geçersiz süre" for any other,
// kWipeBegunText while a wipe runs (as for master.bin), ensure_data_dir's
// text, kProtectFailed with the store's words, or the
// system's text of the write. Sealed under master.bin's wrapping key (else
// the one lock.bin had, else a fresh one); the keyring is never asked to
// prompt. Answers where the key lives.
std::expected<platform::KeyLocation, std::string> save_lock_setting(std::uint64_t secs);
std::expected<platform::KeyLocation, std::string> save_lock_setting(platform::KeyStores stores,
                                                                    std::uint64_t secs);

// The wrapping keys that the user-bound files of `data_dir` (master.bin,
// lock.bin and their temporary companions) name in their headers, sorted
// by what the wipe may do with them. A header is not trusted before its
// file opens: a key is the folder's only when a file of it opens under
// that key as what its name says (master.bin and master.bin.tmp to a
// 32-byte master key, lock.bin and lock.bin.tmp to an 8-byte setting).
// Unreadable files, files that are no blob of ours and keys that are gone
// already count nowhere.
struct FolderKeys {
  // The folder's keys: those above, and every version-1 key (found by the
  // folder's path, so the folder's own whatever its file holds). The wipe
  // forgets them.
  std::vector<platform::BlobKey> owned;
  // Keys that are there but open no file here as what it is named (another
  // account's master.bin copied in as lock.bin.tmp, an altered file):
  // possibly another account's, so they are left.
  std::vector<platform::BlobKey> foreign;
  // Keys that could not be asked for (a keyring that is locked, does not
  // answer, or is not in this session): where they may still be.
  std::vector<platform::KeyNotForgotten> unasked;
};
FolderKeys account_keys_in(platform::KeyStores stores, const Path& data_dir);

// Queues kKeyFileNotice (once: the queue keeps no repeats) when the key
// lives in the key file. It is about this machine, not an account, so a
// session lock keeps it for the next unlock.
void note_key_location(app::AppState& state, platform::KeyLocation location);

namespace detail {

// The parts of load_master_key and read_lock_setting that read outside
// bytes: the blob as read from the file, opened for `data_dir` with the
// given stores (none: the system's), then checked. No file is touched.
std::expected<LoadedMasterKey, MasterKeyError> master_key_from_blob(
    const platform::KeyStores* stores, const Path& data_dir, std::span<const std::uint8_t> blob);
LockSetting lock_setting_from_blob(const platform::KeyStores* stores, const Path& data_dir,
                                   std::span<const std::uint8_t> blob);

}  // namespace detail
}  // namespace qv::custody
