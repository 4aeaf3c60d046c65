#include "platform/user_protection.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/fatal.hpp"
#include "platform/random.hpp"
#include "platform/wipe_gate.hpp"

namespace qv::platform {
namespace {

constexpr std::uint8_t kVersionPathKey = 1;  // read only: the key found by the folder's path
constexpr std::uint8_t kVersionKeyId = 2;
constexpr std::string_view kContext = "vellmoran/v1/user-bound";
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kLongestHeader = 2 + kKeyIdSize;

static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == WipingKey::kSize);

std::size_t header_size(std::uint8_t version) {
  return version == kVersionKeyId ? 2 + kKeyIdSize : 2;
}
std::size_t overhead(std::uint8_t version) { return header_size(version) + kNonceSize + kTagSize; }

// Finding a key and creating it when there is none must not interleave
// within the process, or two first writes could each create a key.
std::mutex g_create_mutex;

void ensure_sodium() {
  if (sodium_init() < 0) fatal("libsodium başlatılamadı");
}

// The associated data binds the header (version, location and, from
// version 2, the key id): a blob cannot be pointed at another key store or
// key, or read as another version, without failing to open.
struct AssociatedData {
  std::array<std::uint8_t, kContext.size() + kLongestHeader> bytes{};
  std::size_t size = 0;
};
AssociatedData associated_data(std::span<const std::uint8_t> header) {
  AssociatedData ad;
  for (std::size_t i = 0; i < kContext.size(); ++i) {
    ad.bytes[i] = static_cast<std::uint8_t>(kContext[i]);
  }
  std::ranges::copy(header, ad.bytes.begin() + kContext.size());
  ad.size = kContext.size() + header.size();
  return ad;
}

// The data folder as the stores see it: absolute, lexically normal, with no
// trailing separator, so "a/b", "/x/a/b/" and "/x/a/./b" name one key.
std::expected<Path, std::string> normal_folder(const Path& data_dir) {
  std::error_code ec;
  Path p = std::filesystem::absolute(data_dir, ec);
  if (ec) return std::unexpected(ec.message());
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

// Why a keyring key could not be asked for: the blob says it lives in a
// keyring, and this session has none.
constexpr std::string_view kNoKeyringHere =
    "anahtar masaüstünün anahtarlığında (Secret Service) duruyor, ama bu oturumda anahtarlık yok";

ProtectionError failed(std::string detail, std::optional<KeyLocation> store = std::nullopt) {
  return {ProtectionFailure::store_failed, std::move(detail), store};
}

bool known_location(std::uint8_t loc) {
  return loc == static_cast<std::uint8_t>(KeyLocation::secret_service) ||
         loc == static_cast<std::uint8_t>(KeyLocation::file);
}

WrappingKeyStore& store_at(KeyStores stores, KeyLocation location) {
  return location == KeyLocation::secret_service ? stores.secret_service : stores.file;
}

// Where a fresh key goes, once it is known whether this session has a
// keyring: protect_for_user and fresh_key_home decide it here, so what the
// page is told before a creation is what the creation does.
KeyLocation fresh_location(bool keyring_there) {
  return keyring_there ? KeyLocation::secret_service : KeyLocation::file;
}

}  // namespace

std::string KeyName::lookup() const {
  if (!id) return folder.native();
  std::array<char, 2 * kKeyIdSize + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), id->data(), id->size());
  return std::string(hex.data());
}

std::optional<BlobKey> blob_key(std::span<const std::uint8_t> blob) {
  if (blob.size() < 2) return std::nullopt;
  const std::uint8_t version = blob[0];
  if (version != kVersionPathKey && version != kVersionKeyId) return std::nullopt;
  if (blob.size() < overhead(version) || !known_location(blob[1])) return std::nullopt;
  BlobKey key{static_cast<KeyLocation>(blob[1]), std::nullopt};
  if (version == kVersionKeyId) {
    KeyId id{};
    std::ranges::copy(blob.subspan(2, kKeyIdSize), id.begin());
    key.id = id;
  }
  return key;
}

std::optional<KeyLocation> blob_key_location(std::span<const std::uint8_t> blob) noexcept {
  const std::optional<BlobKey> key = blob_key(blob);
  if (!key) return std::nullopt;
  return key->location;
}

std::expected<ProtectedBlob, ProtectionError> protect_for_user(
    KeyStores stores, const Path& data_dir, std::span<const std::uint8_t> plaintext,
    std::span<const BlobKey> reuse) {
  ensure_sodium();
  auto folder = normal_folder(data_dir);
  if (!folder) return std::unexpected(failed(folder.error()));

  WipingKey key;
  std::optional<BlobKey> chosen;
  {
    std::lock_guard lock(g_create_mutex);
    // A key this folder's blobs already use, so they all fall with one
    // forgotten key and no store fills up with keys of rewritten files.
    std::optional<bool> keyring_there;
    for (const BlobKey& wanted : reuse) {
      if (wanted.location == KeyLocation::secret_service) {
        if (!keyring_there) {
          auto there = stores.secret_service.available();
          if (!there) {
            return std::unexpected(failed(there.error(), KeyLocation::secret_service));
          }
          keyring_there = *there;
        }
        if (!*keyring_there) continue;
      }
      auto found = store_at(stores, wanted.location).find(KeyName{wanted.id, *folder});
      if (!found) return std::unexpected(failed(found.error(), wanted.location));
      if (!found->has_value()) continue;
      key = std::move(**found);
      chosen = wanted;
      break;
    }
    if (!chosen) {
      if (!keyring_there) {
        auto there = stores.secret_service.available();
        if (!there) {
          return std::unexpected(failed(there.error(), KeyLocation::secret_service));
        }
        keyring_there = *there;
      }
      const KeyLocation location = fresh_location(*keyring_there);
      // No key is made while a wipe runs: it would outlive the account.
      auto ticket = begin_account_write();
      if (!ticket) return std::unexpected(failed(std::move(ticket.error())));
      KeyId id{};
      random_bytes(id);
      WipingKey fresh;
      random_bytes(fresh.span());
      auto kept = store_at(stores, location).create(KeyName{id, *folder}, std::move(fresh));
      if (!kept) return std::unexpected(failed(kept.error(), location));
      key = std::move(*kept);
      chosen = BlobKey{location, id};
    }
  }

  const std::uint8_t version = chosen->id ? kVersionKeyId : kVersionPathKey;
  const std::size_t header = header_size(version);
  std::vector<std::uint8_t> blob(overhead(version) + plaintext.size());
  blob[0] = version;
  blob[1] = static_cast<std::uint8_t>(chosen->location);
  if (chosen->id) std::ranges::copy(*chosen->id, blob.begin() + 2);
  random_bytes(std::span(blob).subspan(header, kNonceSize));
  const auto ad = associated_data(std::span(blob).first(header));
  static const std::uint8_t kNothing = 0;
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + header + kNonceSize, &sealed_len,
                                             plaintext.empty() ? &kNothing : plaintext.data(),
                                             plaintext.size(), ad.bytes.data(), ad.size, nullptr,
                                             blob.data() + header, key.view().data());
  if (sealed_len != plaintext.size() + kTagSize) fatal("mühürleme uzunluğu");
  return ProtectedBlob{std::move(blob), chosen->location};
}

std::expected<UnprotectedBytes, ProtectionError> unprotect_for_user(
    KeyStores stores, const Path& data_dir, std::span<const std::uint8_t> blob) {
  ensure_sodium();
  const ProtectionError rejected{ProtectionFailure::blob_rejected, {}};
  const std::optional<BlobKey> named = blob_key(blob);
  if (!named) return std::unexpected(rejected);
  const KeyLocation location = named->location;

  auto folder = normal_folder(data_dir);
  if (!folder) return std::unexpected(failed(folder.error()));

  // Only the store the blob names is asked. A keyring blob in a session
  // without a keyring is a store that cannot be asked, not a lost key.
  WrappingKeyStore& store = store_at(stores, location);
  if (location == KeyLocation::secret_service) {
    auto there = stores.secret_service.available();
    if (!there) return std::unexpected(failed(there.error(), location));
    if (!*there) return std::unexpected(failed(std::string(kNoKeyringHere), location));
  }
  auto found = store.find(KeyName{named->id, *folder});
  if (!found) return std::unexpected(failed(found.error(), location));
  if (!found->has_value())
    return std::unexpected(ProtectionError{ProtectionFailure::key_absent, {}});

  const std::size_t header = header_size(blob[0]);
  const auto ad = associated_data(blob.first(header));
  const auto nonce = blob.subspan(header, kNonceSize);
  const auto sealed = blob.subspan(header + kNonceSize);
  WipingBytes plain(sealed.size() - kTagSize);
  std::uint8_t scratch = 0;
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          plain.empty() ? &scratch : plain.data(), &plain_len, nullptr, sealed.data(),
          sealed.size(), ad.bytes.data(), ad.size, nonce.data(), (*found)->view().data()) != 0) {
    return std::unexpected(rejected);
  }
  return UnprotectedBytes{std::move(plain), location};
}

std::vector<KeyNotForgotten> forget_user_key(KeyStores stores, const Path& data_dir,
                                             std::span<const BlobKey> keys) {
  std::vector<KeyNotForgotten> left;
  auto folder = normal_folder(data_dir);
  if (!folder) {
    for (KeyLocation where : {KeyLocation::secret_service, KeyLocation::file}) {
      left.push_back({where, folder.error()});
    }
    return left;
  }
  // The folder's version-1 key, then every key its blobs named, each once.
  std::vector<KeyName> names{KeyName{std::nullopt, *folder}};
  for (const BlobKey& key : keys) {
    if (!key.id) continue;
    const bool seen = std::ranges::any_of(names, [&](const KeyName& n) { return n.id == key.id; });
    if (!seen) names.push_back(KeyName{key.id, *folder});
  }
  const auto note = [&left](KeyLocation where, std::string detail) {
    const bool listed = std::ranges::any_of(
        left, [where](const KeyNotForgotten& k) { return k.location == where; });
    if (!listed) left.push_back({where, std::move(detail)});
  };
  // Under the creation lock, so no protect in this process can put a key
  // back between the look and the removal.
  std::lock_guard lock(g_create_mutex);
  auto keyring_there = stores.secret_service.available();
  if (!keyring_there) {
    note(KeyLocation::secret_service, keyring_there.error());
  } else if (*keyring_there) {
    for (const KeyName& name : names) {
      if (auto gone = stores.secret_service.forget(name); !gone) {
        note(KeyLocation::secret_service, gone.error());
      }
    }
  } else if (std::ranges::any_of(keys, [](const BlobKey& k) {
               return k.location == KeyLocation::secret_service;
             })) {
    // A blob says its key is in a keyring, and this session has none: the
    // key stays there, and the answer names it.
    left.push_back({KeyLocation::secret_service, std::string(kNoKeyringHere), true});
  }
  for (const KeyName& name : names) {
    if (auto gone = stores.file.forget(name); !gone) note(KeyLocation::file, gone.error());
  }
  return left;
}

std::expected<FreshKeyHome, std::string> fresh_key_home(KeyStores stores) {
  auto keyring_there = stores.secret_service.available();
  if (!keyring_there) return std::unexpected(keyring_there.error());
  const KeyLocation location = fresh_location(*keyring_there);
  if (location == KeyLocation::secret_service) return FreshKeyHome{location, {}};
  auto folder = key_file_folder();
  if (!folder) return std::unexpected(folder.error());
  return FreshKeyHome{location, std::move(*folder)};
}

std::expected<FreshKeyHome, std::string> fresh_key_home() {
  auto keyring = make_secret_service_store();
  auto file = make_key_file_store();
  return fresh_key_home(KeyStores{*keyring, *file});
}

std::vector<KeyNotForgotten> forget_user_key(const Path& data_dir, std::span<const BlobKey> keys) {
  auto keyring = make_secret_service_store();
  auto file = make_key_file_store();
  return forget_user_key(KeyStores{*keyring, *file}, data_dir, keys);
}

std::expected<ProtectedBlob, ProtectionError> protect_for_user(
    const Path& data_dir, std::span<const std::uint8_t> plaintext, std::span<const BlobKey> reuse,
    KeyringPrompts prompts) {
  auto keyring = make_secret_service_store(prompts);
  auto file = make_key_file_store();
  return protect_for_user(KeyStores{*keyring, *file}, data_dir, plaintext, reuse);
}

std::expected<UnprotectedBytes, ProtectionError> unprotect_for_user(
    const Path& data_dir, std::span<const std::uint8_t> blob) {
  auto keyring = make_secret_service_store();
  auto file = make_key_file_store();
  return unprotect_for_user(KeyStores{*keyring, *file}, data_dir, blob);
}

}  // namespace qv::platform
