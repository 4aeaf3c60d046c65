#include "platform/user_protection.hpp"

#include <sodium.h>

#include <array>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/fatal.hpp"
#include "platform/random.hpp"

namespace qv::platform {
namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::string_view kContext = "vellmoran/v1/user-bound";
constexpr std::size_t kHeaderSize = 2;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kOverhead = kHeaderSize + kNonceSize + kTagSize;

static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == WipingKey::kSize);

// Finding a key and creating it when there is none must not interleave
// within the process, or two first writes could each create a key.
std::mutex g_create_mutex;

void ensure_sodium() {
  if (sodium_init() < 0) fatal("libsodium başlatılamadı");
}

// The associated data binds the header: a blob cannot be pointed at another
// key store or read as another version without failing to open.
std::array<std::uint8_t, kContext.size() + kHeaderSize> associated_data(std::uint8_t version,
                                                                        std::uint8_t location) {
  std::array<std::uint8_t, kContext.size() + kHeaderSize> ad{};
  for (std::size_t i = 0; i < kContext.size(); ++i) ad[i] = static_cast<std::uint8_t>(kContext[i]);
  ad[kContext.size()] = version;
  ad[kContext.size() + 1] = location;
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

ProtectionError failed(std::string detail) {
  return {ProtectionFailure::store_failed, std::move(detail)};
}

}  // namespace

std::expected<ProtectedBlob, ProtectionError> protect_for_user(
    KeyStores stores, const Path& data_dir, std::span<const std::uint8_t> plaintext) {
  ensure_sodium();
  auto folder = normal_folder(data_dir);
  if (!folder) return std::unexpected(failed(folder.error()));

  WipingKey key;
  KeyLocation location;
  {
    std::lock_guard lock(g_create_mutex);
    auto keyring_there = stores.secret_service.available();
    if (!keyring_there) return std::unexpected(failed(keyring_there.error()));
    location = *keyring_there ? KeyLocation::secret_service : KeyLocation::file;
    WrappingKeyStore& store = *keyring_there ? stores.secret_service : stores.file;

    auto found = store.find(*folder);
    if (!found) return std::unexpected(failed(found.error()));
    if (found->has_value()) {
      key = std::move(**found);
    } else {
      WipingKey fresh;
      random_bytes(fresh.span());
      auto kept = store.create(*folder, std::move(fresh));
      if (!kept) return std::unexpected(failed(kept.error()));
      key = std::move(*kept);
    }
  }

  const auto loc = static_cast<std::uint8_t>(location);
  const auto ad = associated_data(kVersion, loc);
  std::vector<std::uint8_t> blob(kOverhead + plaintext.size());
  blob[0] = kVersion;
  blob[1] = loc;
  random_bytes(std::span(blob).subspan(kHeaderSize, kNonceSize));
  static const std::uint8_t kNothing = 0;
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + kHeaderSize + kNonceSize, &sealed_len,
                                             plaintext.empty() ? &kNothing : plaintext.data(),
                                             plaintext.size(), ad.data(), ad.size(), nullptr,
                                             blob.data() + kHeaderSize, key.view().data());
  if (sealed_len != plaintext.size() + kTagSize) fatal("mühürleme uzunluğu");
  return ProtectedBlob{std::move(blob), location};
}

std::expected<UnprotectedBytes, ProtectionError> unprotect_for_user(
    KeyStores stores, const Path& data_dir, std::span<const std::uint8_t> blob) {
  ensure_sodium();
  const ProtectionError rejected{ProtectionFailure::blob_rejected, {}};
  if (blob.size() < kOverhead || blob[0] != kVersion) return std::unexpected(rejected);
  const std::uint8_t loc = blob[1];
  if (loc != static_cast<std::uint8_t>(KeyLocation::secret_service) &&
      loc != static_cast<std::uint8_t>(KeyLocation::file)) {
    return std::unexpected(rejected);
  }
  const auto location = static_cast<KeyLocation>(loc);

  auto folder = normal_folder(data_dir);
  if (!folder) return std::unexpected(failed(folder.error()));

  // Only the store the blob names is asked. A keyring blob in a session
  // without a keyring is a store that cannot be asked, not a lost key.
  WrappingKeyStore& store =
      location == KeyLocation::secret_service ? stores.secret_service : stores.file;
  if (location == KeyLocation::secret_service) {
    auto there = stores.secret_service.available();
    if (!there) return std::unexpected(failed(there.error()));
    if (!*there) {
      return std::unexpected(
          failed("anahtar masaüstünün anahtarlığında (Secret Service) duruyor, ama bu oturumda "
                 "anahtarlık yok"));
    }
  }
  auto found = store.find(*folder);
  if (!found) return std::unexpected(failed(found.error()));
  if (!found->has_value())
    return std::unexpected(ProtectionError{ProtectionFailure::key_absent, {}});

  const auto ad = associated_data(kVersion, loc);
  const auto nonce = blob.subspan(kHeaderSize, kNonceSize);
  const auto sealed = blob.subspan(kHeaderSize + kNonceSize);
  WipingBytes plain(sealed.size() - kTagSize);
  std::uint8_t scratch = 0;
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          plain.empty() ? &scratch : plain.data(), &plain_len, nullptr, sealed.data(),
          sealed.size(), ad.data(), ad.size(), nonce.data(), (*found)->view().data()) != 0) {
    return std::unexpected(rejected);
  }
  return UnprotectedBytes{std::move(plain), location};
}

std::optional<KeyLocation> blob_key_location(std::span<const std::uint8_t> blob) noexcept {
  if (blob.size() < kHeaderSize || blob[0] != kVersion) return std::nullopt;
  switch (blob[1]) {
    case static_cast<std::uint8_t>(KeyLocation::secret_service):
      return KeyLocation::secret_service;
    case static_cast<std::uint8_t>(KeyLocation::file):
      return KeyLocation::file;
    default:
      return std::nullopt;
  }
}

std::vector<KeyNotForgotten> forget_user_key(KeyStores stores, const Path& data_dir,
                                             std::optional<KeyLocation> sealed_in) {
  std::vector<KeyNotForgotten> left;
  auto folder = normal_folder(data_dir);
  if (!folder) {
    for (KeyLocation where : {KeyLocation::secret_service, KeyLocation::file}) {
      left.push_back({where, folder.error()});
    }
    return left;
  }
  // Under the creation lock, so no protect in this process can put a key
  // back between the look and the removal.
  std::lock_guard lock(g_create_mutex);
  auto keyring_there = stores.secret_service.available();
  if (!keyring_there) {
    left.push_back({KeyLocation::secret_service, keyring_there.error()});
  } else if (*keyring_there) {
    if (auto gone = stores.secret_service.forget(*folder); !gone) {
      left.push_back({KeyLocation::secret_service, gone.error()});
    }
  } else if (sealed_in == KeyLocation::secret_service) {
    left.push_back({KeyLocation::secret_service, std::string(kNoKeyringHere), true});
  }
  if (auto gone = stores.file.forget(*folder); !gone) {
    left.push_back({KeyLocation::file, gone.error()});
  }
  return left;
}

std::vector<KeyNotForgotten> forget_user_key(const Path& data_dir,
                                             std::optional<KeyLocation> sealed_in) {
  auto keyring = make_secret_service_store();
  auto file = make_key_file_store();
  return forget_user_key(KeyStores{*keyring, *file}, data_dir, sealed_in);
}

std::expected<ProtectedBlob, ProtectionError> protect_for_user(
    const Path& data_dir, std::span<const std::uint8_t> plaintext) {
  auto keyring = make_secret_service_store();
  auto file = make_key_file_store();
  return protect_for_user(KeyStores{*keyring, *file}, data_dir, plaintext);
}

std::expected<UnprotectedBytes, ProtectionError> unprotect_for_user(
    const Path& data_dir, std::span<const std::uint8_t> blob) {
  auto keyring = make_secret_service_store();
  auto file = make_key_file_store();
  return unprotect_for_user(KeyStores{*keyring, *file}, data_dir, blob);
}

}  // namespace qv::platform
