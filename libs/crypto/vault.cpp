/*
 * Builds, opens and re-seals the eight-slot account vault. Every slot operation derives that
 * slot's 56 region-key bytes from the file salt, password key and device key. open_vault_slot
 * tries the stored-nonce form, then the older derived-nonce form. find_region is the single
 * slot-choice rule shared by open_vault_with_key and reseal_vault, so re-sealing writes where
 * opening reads. create_vault fills the body with random bytes, then seals each region into a
 * permuted slot; open_vault returns the password key, so a re-seal later needs no Argon2id run.
 */
#include "crypto/vault.hpp"

#include <algorithm>
#include <utility>

#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "platform/fatal.hpp"
#include "platform/random.hpp"

namespace qv::crypto {
namespace {

constexpr std::uint32_t kMaxLanes = 0xFFFFFF;

// Checked before any derivation or span arithmetic; an index of 8 or more ends the process.
void check_slot_index(std::size_t i) {
  if (i >= kVaultSlotCount) fatal("kasa yuvası numarası geçersiz");
}

// The associated data of slot i: the index as one byte.
Array<1> slot_ad(std::size_t i) { return {static_cast<std::uint8_t>(i)}; }

// The first 32 HKDF bytes are the AEAD key; bytes 32..55 are the nonce only the older form uses.
Key32 region_key(const Secret<kVaultRegionKeysSize>& keys) { return keys.view().first<32>(); }
Nonce24 older_nonce(const Secret<kVaultRegionKeysSize>& keys) {
  return keys.view().subspan<32, kAeadNonceSize>();
}

// Seals a complete 16360-byte plaintext into slot i: nonce ‖ sealed text.
VaultSlot seal_plaintext(View<kVaultSaltSize> salt, Key32 password_key, Key32 device_key,
                         std::size_t i, ByteView plain, Nonce24 nonce) {
  // The region keys sit in a Secret and are wiped on return.
  const auto keys = vault_region_keys(salt, password_key, device_key, i);
  VaultSlot out;
  std::copy(nonce.begin(), nonce.end(), out.begin());
  // 24 + 16360 + 16 = 16400, so the plaintext must be exactly kVaultPlainSize.
  aead_seal_into(region_key(keys), nonce, plain, slot_ad(i),
                 std::span(out).subspan(kAeadNonceSize));
  return out;
}

// The data of an opened slot plaintext, when its length field fits what
// follows it. Compared in 64 bits, so no L (0xFFFFFFFF included) can wrap.
std::optional<SecretBytes> region_data(const SecretBytes& plain) {
  ByteReader r(plain);
  // For a 16360-byte plaintext, remaining() is 16356, so L = 16356 fits and 16357 is refused; an
  // older 16384-byte plaintext allows up to 16380.
  const std::uint64_t len = r.u32();
  if (!r.ok() || len > r.remaining()) return std::nullopt;
  return SecretBytes(r.bytes(static_cast<std::size_t>(len)));
}

struct FoundRegion {
  std::size_t slot;
  SecretBytes data;
};

// The one rule by which both opening and re-sealing pick a password key's
// slot: the first, in the order 0 to 7, that opens in either form with a
// length field that fits. Were re-sealing to take the first slot that merely
// opens, a key that opens two slots (two regions under the same password)
// would have its changes written to a slot that opening never reads.
std::optional<FoundRegion> find_region(const AccountVault& vault, Key32 password_key,
                                       Key32 device_key) {
  // Up to eight derivations and sixteen AEAD attempts, since each slot may be tried in both forms.
  for (std::size_t i = 0; i < kVaultSlotCount; ++i) {
    const auto plain = open_vault_slot(vault, password_key, device_key, i);
    if (!plain) continue;
    if (auto data = region_data(*plain)) return FoundRegion{i, std::move(*data)};
  }
  return std::nullopt;
}

std::expected<Secret<32>, VaultError> derive_password_key(detail::PasswordKdf kdf,
                                                          ByteView password,
                                                          View<kVaultSaltSize> salt,
                                                          VaultParams params) {
  // A header with m below 8·p (m = 8, p = 2 fails, since 8 < 16) never reaches the KDF; it gives
  // the same error as a KDF failure.
  if (!vault_params_valid(params)) return std::unexpected(VaultError::Argon2);
  Secret<32> key;
  if (!kdf(password, salt, params, key.span())) return std::unexpected(VaultError::Argon2);
  return key;
}

// Fisher–Yates over 0..7 from 8 random bytes per step; the small bias of the
// modulo is accepted.
Array<kVaultSlotCount> draw_permutation() {
  Array<kVaultSlotCount> perm;
  for (std::size_t i = 0; i < kVaultSlotCount; ++i) perm[i] = static_cast<std::uint8_t>(i);
  // i goes from 7 down to 1, swapping perm[i] with an index in 0..i; seven draws in all.
  for (std::size_t i = kVaultSlotCount - 1; i >= 1; --i) {
    Array<8> draw = platform::random_array<8>();
    // For example, at i = 7 a draw of v = 20 gives 20 % 8 = 4, so perm[7] and perm[4] swap.
    const std::uint64_t v = ByteReader(draw).u64();
    // The draw partly decides which slots hold regions.
    wipe(draw);
    std::swap(perm[i], perm[static_cast<std::size_t>(v % (i + 1))]);
  }
  return perm;
}

}  // namespace

std::string_view vault_error_name(VaultError e) noexcept {
  switch (e) {
    case VaultError::PayloadTooLong:
      return "PayloadTooLong";
    case VaultError::TooManyEntries:
      return "TooManyEntries";
    case VaultError::Argon2:
      return "Argon2";
    case VaultError::BadContainer:
      return "BadContainer";
  }
  return "?";
}

bool vault_params_valid(VaultParams params) noexcept {
  // Short-circuit order checks p ≤ 0xFFFFFF before the 64-bit product 8·p.
  return params.p >= 1 && params.p <= kMaxLanes && params.t >= 1 && params.m_kib >= 8 &&
         std::uint64_t{params.m_kib} >= 8 * std::uint64_t{params.p};
}

std::span<std::uint8_t, kVaultSlotSize> AccountVault::slot(std::size_t i) {
  check_slot_index(i);
  // Slot i starts at i·16400; slot 7 ends at 131200, the end of the body.
  return body().subspan(i * kVaultSlotSize).first<kVaultSlotSize>();
}

std::span<const std::uint8_t, kVaultSlotSize> AccountVault::slot(std::size_t i) const {
  check_slot_index(i);
  return body().subspan(i * kVaultSlotSize).first<kVaultSlotSize>();
}

Secret<kVaultRegionKeysSize> vault_region_keys(View<kVaultSaltSize> salt, Key32 password_key,
                                               Key32 device_key, std::size_t slot_index) {
  check_slot_index(slot_index);
  Secret<64> ikm;
  // The 64-byte ikm, password key then device key, is a Secret and is wiped on return.
  ByteWriter(ikm.span()).bytes(password_key).bytes(device_key);
  Array<26> info;
  ByteWriter(info).str(label::kVaultRegion).u8(static_cast<std::uint8_t>(slot_index));
  return hkdf_sha256_key<kVaultRegionKeysSize>(salt, ikm, info);
}

std::optional<SecretBytes> open_vault_slot(const AccountVault& vault, Key32 password_key,
                                           Key32 device_key, std::size_t slot_index) {
  const auto keys = vault_region_keys(vault.salt, password_key, device_key, slot_index);
  const auto slot = vault.slot(slot_index);
  // Written form: stored nonce, then 16376 bytes of ciphertext and tag.
  if (auto plain = aead_open(region_key(keys), slot.first<kAeadNonceSize>(),
                             slot.subspan<kAeadNonceSize>(), slot_ad(slot_index))) {
    return plain;
  }
  // Fallback: all 16400 bytes as ciphertext and tag under the derived nonce, giving 16384 bytes.
  return aead_open(region_key(keys), older_nonce(keys), slot, slot_ad(slot_index));
}

std::expected<VaultSlot, VaultError> seal_vault_slot(const AccountVault& vault, Key32 password_key,
                                                     Key32 device_key, std::size_t slot_index,
                                                     ByteView data) {
  check_slot_index(slot_index);
  if (data.size() > kVaultMaxData) return std::unexpected(VaultError::PayloadTooLong);
  // The whole buffer is drawn first, so everything behind the data is random.
  SecretBytes plain(kVaultPlainSize);
  // The whole buffer is drawn, then only the first 4 + L bytes are overwritten; with L = 100,
  // bytes 104..16359 stay random.
  platform::random_bytes(plain.span());
  ByteWriter(plain.span().first(4 + data.size()))
      .u32(static_cast<std::uint32_t>(data.size()))
      .bytes(data);
  const Array<kAeadNonceSize> nonce = platform::random_array<kAeadNonceSize>();
  return seal_plaintext(vault.salt, password_key, device_key, slot_index, plain, nonce);
}

std::expected<CreatedVault, VaultError> create_vault(std::span<const VaultRegion> regions,
                                                     VaultParams params) {
  // Both limits are checked before the salt or body is drawn.
  if (regions.size() > kVaultSlotCount) return std::unexpected(VaultError::TooManyEntries);
  for (const auto& r : regions) {
    if (r.plaintext.size() > kVaultMaxData) return std::unexpected(VaultError::PayloadTooLong);
  }

  CreatedVault out;
  platform::random_bytes(out.vault.salt);
  out.vault.params = params;
  platform::random_bytes(out.vault.body());
  // Which slots hold regions is part of what the vault hides: wiped below.
  Array<kVaultSlotCount> perm = draw_permutation();
  out.password_keys.reserve(regions.size());

  for (std::size_t k = 0; k < regions.size(); ++k) {
    const VaultRegion& r = regions[k];
    auto key = derive_password_key(argon2id, r.password, out.vault.salt, params);
    if (!key) {
      wipe(perm);
      return std::unexpected(key.error());  // `out` wipes the keys made so far
    }
    // Region k goes to slot perm[k]; as a permutation, it never gives two regions one slot.
    const auto slot = seal_vault_slot(out.vault, *key, r.device_key, perm[k], r.plaintext);
    // Length and index were already ensured, so failure here ends the process.
    if (!slot) fatal("kasa yuvası mühürlenemedi");  // lengths were checked above
    std::copy(slot->begin(), slot->end(), out.vault.slot(perm[k]).begin());
    // The moved-from local key is wiped by Secret's move constructor.
    out.password_keys.push_back(std::move(*key));
  }
  wipe(perm);
  return out;
}

std::optional<SecretBytes> open_vault_with_key(const AccountVault& vault, Key32 password_key,
                                               Key32 device_key) {
  auto found = find_region(vault, password_key, device_key);
  if (!found) return std::nullopt;
  return std::move(found->data);
}

std::expected<VaultOpened, VaultError> open_vault(const AccountVault& vault, ByteView password,
                                                  Key32 device_key) {
  return detail::open_vault_using(argon2id, vault, password, device_key);
}

std::expected<bool, VaultError> reseal_vault(AccountVault& vault, Key32 password_key,
                                             Key32 device_key, ByteView plaintext) {
  // Checked first, so an oversize plaintext costs no slot search and leaves the vault unchanged.
  if (plaintext.size() > kVaultMaxData) return std::unexpected(VaultError::PayloadTooLong);
  const auto found = find_region(vault, password_key, device_key);
  if (!found) return false;
  const auto slot = seal_vault_slot(vault, password_key, device_key, found->slot, plaintext);
  if (!slot) return std::unexpected(slot.error());
  // The vault changes only here, and only in the found slot's 16400 bytes.
  std::copy(slot->begin(), slot->end(), vault.slot(found->slot).begin());
  return true;
}

std::expected<AccountVault, VaultError> parse_vault_file(ByteView file) {
  if (file.size() != kVaultFileSize) return std::unexpected(VaultError::BadContainer);
  AccountVault vault;
  ByteReader r(file);
  r.read_into(vault.salt);
  // Order m, t, p, as encode_vault_file writes them.
  vault.params.m_kib = r.u32();
  vault.params.t = r.u32();
  vault.params.p = r.u32();
  r.read_into(vault.body());
  if (!r.at_end()) fatal("kasa dosyası ayrıştırılamadı");  // the size was checked
  return vault;
}

Bytes encode_vault_file(const AccountVault& vault) {
  Bytes file(kVaultFileSize);
  ByteWriter(file)
      .bytes(vault.salt)
      .u32(vault.params.m_kib)
      .u32(vault.params.t)
      .u32(vault.params.p)
      .bytes(vault.body());
  return file;
}

namespace detail {

std::expected<VaultSlot, VaultError> seal_vault_slot_with(View<kVaultSaltSize> salt,
                                                          Key32 password_key, Key32 device_key,
                                                          std::size_t slot_index, ByteView data,
                                                          Nonce24 nonce, ByteView fill) {
  check_slot_index(slot_index);
  if (data.size() > kVaultMaxData) return std::unexpected(VaultError::PayloadTooLong);
  // The fill must complete the plaintext: 100 data bytes need 16256, making 4 + 100 + 16256 =
  // 16360.
  if (fill.size() != kVaultMaxData - data.size()) fatal("kasa dolgusu boyu");
  SecretBytes plain(kVaultPlainSize);
  ByteWriter(plain.span()).u32(static_cast<std::uint32_t>(data.size())).bytes(data).bytes(fill);
  return seal_plaintext(salt, password_key, device_key, slot_index, plain, nonce);
}

std::expected<VaultOpened, VaultError> open_vault_using(PasswordKdf kdf, const AccountVault& vault,
                                                        ByteView password, Key32 device_key) {
  auto key = derive_password_key(kdf, password, vault.salt, vault.params);
  if (!key) return std::unexpected(key.error());
  auto plaintext = open_vault_with_key(vault, *key, device_key);
  // The key is returned even when no region opened, with plaintext none.
  return VaultOpened{std::move(plaintext), std::move(*key)};
}

}  // namespace detail
}  // namespace qv::crypto
