#include "custody/data_files.hpp"

#include <algorithm>
#include <array>

#include "app/app_state.hpp"
#include "app/notices.hpp"
#include "crypto/mask.hpp"
#include "crypto/vault.hpp"
#include "platform/durable_file.hpp"
#include "platform/folders.hpp"
#include "platform/wipe_gate.hpp"

namespace qv::custody {
namespace {

constexpr std::size_t kMasterKeySize = 32;
constexpr std::size_t kLockSettingSize = 8;

std::optional<Path> in_data_folder(std::string_view name) {
  auto dir = platform::data_dir_path();
  if (!dir) return std::nullopt;
  return *dir / name;
}

// The largest file each name may hold: the user-bound blobs carry a few
// dozen bytes around their 32- or 8-byte contents, and keystore.bin is the
// vault file under the mask with its largest padding. Anything bigger is
// not ours and is not read.
constexpr std::size_t kMaxProtectedFileBytes = 4096;
constexpr std::size_t kMaxKeystoreFileBytes =
    crypto::kVaultFileSize + crypto::kMaskOverhead + crypto::kMaskMaxPadding;

// The one place these files are read whole. Nothing is followed or waited
// on: a link, FIFO or folder in a file's place is an error of its own.
std::expected<std::vector<std::uint8_t>, platform::FileReadError> read_whole(
    const Path& file, std::size_t max_bytes) {
  return platform::read_regular_file(file, max_bytes);
}

// "<text>: <file>: <system's words>", or "<text>: <sentence>" when the
// sentence names the file already.
std::string unreadable_text(std::string_view text, const Path& file, const std::string& why) {
  std::string out(text);
  out += ": ";
  if (!why.starts_with(file.string())) out += file.string() + ": ";
  return out + why;
}

// The system stores, or the ones a test passed in.
std::expected<platform::UnprotectedBytes, platform::ProtectionError> unprotect(
    const platform::KeyStores* stores, const Path& dir, std::span<const std::uint8_t> blob) {
  return stores ? platform::unprotect_for_user(*stores, dir, blob)
                : platform::unprotect_for_user(dir, blob);
}
std::expected<platform::ProtectedBlob, platform::ProtectionError> protect(
    const platform::KeyStores* stores, const Path& dir, std::span<const std::uint8_t> plain,
    std::span<const platform::BlobKey> reuse, platform::KeyringPrompts prompts) {
  return stores ? platform::protect_for_user(*stores, dir, plain, reuse)
                : platform::protect_for_user(dir, plain, reuse, prompts);
}

// The key a file of the data folder was sealed under, from its header.
std::optional<platform::BlobKey> key_of_file(const Path& file) {
  auto blob = platform::read_file(file, kMaxProtectedFileBytes);
  if (!blob) return std::nullopt;
  return platform::blob_key(*blob);
}

std::string with_detail(std::string_view text, const std::string& detail) {
  std::string out(text);
  if (!detail.empty()) out += ": " + detail;
  return out;
}

std::expected<LoadedMasterKey, MasterKeyError> load_master_key_from(
    const platform::KeyStores* stores) {
  const auto dir = platform::data_dir_path();
  if (!dir) {
    return std::unexpected(
        MasterKeyError{MasterKeyFailure::no_data_folder, std::string(kNoDataFolder)});
  }
  // A folder others can write to may hold anything they planted.
  if (auto own = platform::check_data_dir_if_present(); !own) {
    return std::unexpected(MasterKeyError{MasterKeyFailure::unreadable,
                                          std::string(kMasterUnreadable) + ": " + own.error()});
  }
  const Path file = *dir / "master.bin";
  platform::remove_temp_file(file);
  auto blob = read_whole(file, kMaxProtectedFileBytes);
  if (!blob) {
    // Only a master.bin that is not there at all says the key is gone; one
    // that is there but cannot be read may be put right, and taking it for
    // a lost key would offer the reset that destroys the account.
    if (blob.error().missing) {
      return std::unexpected(
          MasterKeyError{MasterKeyFailure::missing, std::string(kMasterMissing)});
    }
    return std::unexpected(MasterKeyError{
        MasterKeyFailure::unreadable, unreadable_text(kMasterUnreadable, file, blob.error().text)});
  }
  return detail::master_key_from_blob(stores, *dir, *blob);
}

// Seals `plain` for the user and writes it to `name` in the data folder,
// under the first key of `reuse` that can be had, else a fresh one.
std::expected<platform::KeyLocation, std::string> save_protected(
    const platform::KeyStores* stores, std::string_view name, std::span<const std::uint8_t> plain,
    bool fresh_key) {
  // Held over the key and the file: a wipe that begins meanwhile finds
  // both and destroys both, and one that runs refuses the write at once.
  auto ticket = platform::begin_account_write();
  if (!ticket) return std::unexpected(std::move(ticket.error()));
  const auto dir = platform::ensure_data_dir();
  if (!dir) return std::unexpected(dir.error());
  // A new account gets a key of its own, and storing it may ask the user to
  // unlock the keyring (account creation runs off the window's thread).
  // Any other file shares the key master.bin is sealed under (or, failing
  // that, the one it had), so one forgotten key makes them all unreadable,
  // and never prompts.
  std::vector<platform::BlobKey> reuse;
  if (!fresh_key) {
    for (std::string_view other : {std::string_view("master.bin"), name}) {
      if (auto key = key_of_file(*dir / other)) reuse.push_back(*key);
    }
  }
  auto sealed =
      protect(stores, *dir, plain, reuse,
              fresh_key ? platform::KeyringPrompts::allowed : platform::KeyringPrompts::never);
  if (!sealed) return std::unexpected(with_detail(kProtectFailed, sealed.error().detail));
  // The key of a master.bin this replaces is left in its store. Such a file
  // is left by a creation cut short, or copied here from another account
  // (a partial restore), and both open under the key their header names:
  // nothing here tells them apart, and forgetting the key would end the
  // other account. A stale key seals only a master key that protects
  // nothing.
  if (auto w = platform::write_file_atomic(*dir / name, sealed->blob); !w) {
    return std::unexpected(w.error());
  }
  return sealed->location;
}

LockSetting read_lock_setting_from(const platform::KeyStores* stores) {
  const auto dir = platform::data_dir_path();
  if (!dir) return {};
  if (!platform::check_data_dir_if_present()) return {};
  auto blob = read_whole(*dir / "lock.bin", kMaxProtectedFileBytes);
  if (!blob) return {};
  return detail::lock_setting_from_blob(stores, *dir, *blob);
}

std::expected<platform::KeyLocation, std::string> save_lock_setting_to(
    const platform::KeyStores* stores, std::uint64_t secs) {
  if (!lock_setting_allowed(secs)) return std::unexpected(std::string("geçersiz süre"));
  crypto::Array<kLockSettingSize> plain{};
  crypto::ByteWriter(plain).u64(secs);
  return save_protected(stores, "lock.bin", plain, /*fresh_key=*/false);
}

}  // namespace

std::optional<Path> master_key_path() { return in_data_folder("master.bin"); }
std::optional<Path> keystore_path() { return in_data_folder("keystore.bin"); }
std::optional<Path> attempts_path() { return in_data_folder("attempts.bin"); }
std::optional<Path> lock_setting_path() { return in_data_folder("lock.bin"); }

bool keystore_exists() {
  const auto file = keystore_path();
  return file && platform::path_exists(*file);
}

bool master_key_lost(const MasterKeyError& error) noexcept {
  switch (error.kind) {
    case MasterKeyFailure::missing:
    case MasterKeyFailure::does_not_open:
    case MasterKeyFailure::corrupt:
      return true;
    case MasterKeyFailure::no_data_folder:
    case MasterKeyFailure::unreadable:
    case MasterKeyFailure::keyring_unavailable:
      break;
  }
  return false;
}

std::expected<LoadedMasterKey, MasterKeyError> load_master_key() {
  return load_master_key_from(nullptr);
}
std::expected<LoadedMasterKey, MasterKeyError> load_master_key(platform::KeyStores stores) {
  return load_master_key_from(&stores);
}

std::expected<platform::KeyLocation, std::string> save_master_key(crypto::Key32 master_key) {
  return save_protected(nullptr, "master.bin", master_key, /*fresh_key=*/true);
}
std::expected<platform::KeyLocation, std::string> save_master_key(platform::KeyStores stores,
                                                                  crypto::Key32 master_key) {
  return save_protected(&stores, "master.bin", master_key, /*fresh_key=*/true);
}

std::expected<crypto::SecretBytes, KeystoreError> read_keystore(crypto::Key32 master_key) {
  const auto failed = [](KeystoreFailure kind, std::string text) {
    return std::unexpected(KeystoreError{kind, std::move(text)});
  };
  const auto file = keystore_path();
  if (!file) return failed(KeystoreFailure::no_data_folder, std::string(kNoDataFolder));
  platform::remove_temp_file(*file);
  auto masked = read_whole(*file, kMaxKeystoreFileBytes);
  if (!masked) {
    if (masked.error().missing) {
      return failed(KeystoreFailure::missing, std::string(kKeystoreMissing));
    }
    // A file that was read to past the largest masked vault is not a vault
    // of ours; anything else that stopped the read may be put right.
    if (masked.error().too_large) {
      return failed(KeystoreFailure::damaged, std::string(kKeystoreDamaged));
    }
    return failed(KeystoreFailure::unreadable,
                  unreadable_text(kKeystoreUnreadable, *file, masked.error().text));
  }
  auto plain = crypto::unmask_keystore(*masked, master_key);
  // Only this program masks under this key, and it masks whole vault files;
  // anything else can never open.
  if (!plain || plain->size() != crypto::kVaultFileSize) {
    return failed(KeystoreFailure::damaged, std::string(kKeystoreDamaged));
  }
  return std::move(*plain);
}

std::expected<crypto::SecretBytes, std::string> load_keystore(crypto::Key32 master_key) {
  auto plain = read_keystore(master_key);
  if (!plain) return std::unexpected(std::move(plain.error().text));
  return std::move(*plain);
}

std::expected<void, std::string> save_keystore(crypto::ByteView vault_file,
                                               crypto::Key32 master_key) {
  const auto dir = platform::ensure_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const crypto::Bytes masked = crypto::mask_keystore(vault_file, master_key);
  return platform::write_file_atomic(*dir / "keystore.bin", masked);
}

bool lock_setting_allowed(std::uint64_t secs) noexcept {
  return secs == 0 || secs == 60 || secs == 300 || secs == 900;
}

std::uint64_t decode_lock_setting(std::span<const std::uint8_t> plaintext) noexcept {
  if (plaintext.size() != kLockSettingSize) return kLockSettingDefault;
  crypto::ByteReader r(plaintext);
  const std::uint64_t secs = r.u64();
  return r.ok() && lock_setting_allowed(secs) ? secs : kLockSettingDefault;
}

LockSetting read_lock_setting() { return read_lock_setting_from(nullptr); }
LockSetting read_lock_setting(platform::KeyStores stores) {
  return read_lock_setting_from(&stores);
}

std::expected<platform::KeyLocation, std::string> save_lock_setting(std::uint64_t secs) {
  return save_lock_setting_to(nullptr, secs);
}
std::expected<platform::KeyLocation, std::string> save_lock_setting(platform::KeyStores stores,
                                                                    std::uint64_t secs) {
  return save_lock_setting_to(&stores, secs);
}

FolderKeys account_keys_in(platform::KeyStores stores, const Path& data_dir) {
  struct Kind {
    std::string_view name;
    std::size_t plaintext_size;
  };
  static constexpr Kind kKinds[] = {
      {"master.bin", kMasterKeySize},
      {"master.bin.tmp", kMasterKeySize},
      {"lock.bin", kLockSettingSize},
      {"lock.bin.tmp", kLockSettingSize},
  };
  FolderKeys keys;
  const auto listed = [](const std::vector<platform::BlobKey>& list, const platform::BlobKey& k) {
    return std::ranges::any_of(list, [&k](const platform::BlobKey& x) {
      return x.location == k.location && x.id == k.id;
    });
  };
  for (const Kind& kind : kKinds) {
    auto blob = read_whole(data_dir / kind.name, kMaxProtectedFileBytes);
    if (!blob) continue;
    const std::optional<platform::BlobKey> named = platform::blob_key(*blob);
    if (!named) continue;
    // A version-1 key is found by this folder's path: it is the folder's
    // own whatever the file holds.
    if (!named->id) {
      if (!listed(keys.owned, *named)) keys.owned.push_back(*named);
      continue;
    }
    auto opened = platform::unprotect_for_user(stores, data_dir, *blob);
    if (opened && opened->plaintext.size() == kind.plaintext_size) {
      if (!listed(keys.owned, *named)) keys.owned.push_back(*named);
      continue;
    }
    if (opened || opened.error().kind == platform::ProtectionFailure::blob_rejected) {
      // The key is there but opens no such file: it may be another
      // account's, named by a file copied or left here.
      if (!listed(keys.foreign, *named)) keys.foreign.push_back(*named);
    } else if (opened.error().kind == platform::ProtectionFailure::store_failed) {
      platform::KeyNotForgotten unasked{named->location, opened.error().detail};
      if (named->location == platform::KeyLocation::secret_service) {
        auto there = stores.secret_service.available();
        unasked.unreachable = there.has_value() && !*there;
      }
      keys.unasked.push_back(std::move(unasked));
    }
    // key_absent: that key is gone already.
  }
  // A key that opens one file here is the folder's, whatever else names it.
  std::erase_if(keys.foreign, [&](const platform::BlobKey& k) { return listed(keys.owned, k); });
  return keys;
}

void note_key_location(app::AppState& state, platform::KeyLocation location) {
  if (location != platform::KeyLocation::file) return;
  app::queue_notice(state, std::string(kKeyFileNotice), app::NoticeScope::machine());
}

namespace detail {

std::expected<LoadedMasterKey, MasterKeyError> master_key_from_blob(
    const platform::KeyStores* stores, const Path& data_dir, std::span<const std::uint8_t> blob) {
  auto opened = unprotect(stores, data_dir, blob);
  if (!opened) {
    if (opened.error().kind == platform::ProtectionFailure::store_failed) {
      // Advice about a keyring means nothing to a user whose key is in the
      // key file: that file, and what is wrong with it, is named instead.
      const bool key_file = opened.error().store == platform::KeyLocation::file;
      return std::unexpected(
          MasterKeyError{MasterKeyFailure::keyring_unavailable,
                         with_detail(key_file ? kKeyFileUnavailable : kKeyringUnavailable,
                                     opened.error().detail)});
    }
    return std::unexpected(
        MasterKeyError{MasterKeyFailure::does_not_open, std::string(kMasterDoesNotOpen)});
  }
  // The plaintext wipes itself when it goes, whatever its length.
  if (opened->plaintext.size() != kMasterKeySize) {
    return std::unexpected(MasterKeyError{MasterKeyFailure::corrupt, std::string(kMasterCorrupt)});
  }
  return LoadedMasterKey{
      crypto::Secret<32>(std::span<const std::uint8_t, 32>(opened->plaintext.data(), 32)),
      opened->location};
}

LockSetting lock_setting_from_blob(const platform::KeyStores* stores, const Path& data_dir,
                                   std::span<const std::uint8_t> blob) {
  auto opened = unprotect(stores, data_dir, blob);
  if (!opened) return {};
  return {decode_lock_setting(opened->plaintext.view()), opened->location};
}

}  // namespace detail
}  // namespace qv::custody
