#pragma once
// The account vault: one file of fixed size that holds up to eight regions,
// each sealed under its own password, in slots nobody can tell apart.
//
// File (131228 bytes, little-endian):
//   salt (16) ‖ m (u32, KiB) ‖ t (u32) ‖ p (u32) ‖ body (8 slots × 16400)
// Slot i as written: nonce (24) ‖ XChaCha20-Poly1305 of a 16360-byte
// plaintext ‖ tag (16), associated data the single byte i. The plaintext is
// L (u32) ‖ data (L ≤ 16356) ‖ random fill. Slots without a region are the
// random bytes drawn at creation.
// Older slot form (read only): the whole 16400 bytes are ciphertext ‖ tag of
// a 16384-byte plaintext of the same layout, under a nonce derived with the
// region key.
//
// Keys: the password key is Argon2id (v0x13, the header's m, t, p; 32 bytes)
// of the password with the file salt. The region keys of slot i are
// HKDF-SHA256(salt = file salt, ikm = password key ‖ device key,
// info = "vellmoran/v1/vault-region" ‖ i, 56 bytes): region key (32) ‖ nonce
// of the older form (24). The device key is opaque to the vault.
//
// Opening costs one Argon2id run whatever the number of regions; re-sealing
// costs none, because the caller keeps the password key.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/argon2.hpp"
#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"

namespace qv::crypto {

inline constexpr std::size_t kVaultSaltSize = 16;
inline constexpr std::size_t kVaultHeaderSize = 28;
inline constexpr std::size_t kVaultSlotCount = 8;
inline constexpr std::size_t kVaultSlotSize = 16400;
inline constexpr std::size_t kVaultBodySize = kVaultSlotCount * kVaultSlotSize;   // 131200
inline constexpr std::size_t kVaultFileSize = kVaultHeaderSize + kVaultBodySize;  // 131228
inline constexpr std::size_t kVaultPlainSize = 16360;                             // written form
inline constexpr std::size_t kVaultOlderPlainSize = 16384;                        // older form
inline constexpr std::size_t kVaultMaxData = 16356;
inline constexpr std::size_t kVaultRegionKeysSize = 56;

// The Argon2id parameters of the vault header: memory in KiB, passes, lanes.
using VaultParams = Argon2Params;

// What new vaults are created with: 256 MiB, 3 passes, 1 lane. Opening uses
// whatever the header holds.
inline constexpr VaultParams kVaultCreateParams{262144, 3, 1};

using VaultSlot = Array<kVaultSlotSize>;

enum class VaultError : std::uint8_t {
  PayloadTooLong = 0,  // a plaintext is longer than 16356 bytes
  TooManyEntries = 1,  // more than 8 regions
  Argon2 = 2,          // the parameters break the rule below, or Argon2id failed
  BadContainer = 3,    // the file is not exactly 131228 bytes
};

// The error's name as the callers put it into their texts ("PayloadTooLong", ...).
std::string_view vault_error_name(VaultError e) noexcept;

// The parameter rule, checked before any Argon2id run:
// 1 ≤ p ≤ 0xFFFFFF, t ≥ 1, m ≥ 8 and m ≥ 8·p.
bool vault_params_valid(VaultParams params) noexcept;

// The vault in memory: salt, parameters and the 131200-byte body. A value:
// the functions below return or change it, the caller writes the file.
class AccountVault {
 public:
  AccountVault() : body_(kVaultBodySize, 0) {}

  Array<kVaultSaltSize> salt{};
  VaultParams params{};

  std::span<std::uint8_t, kVaultBodySize> body() noexcept {
    return std::span<std::uint8_t, kVaultBodySize>(body_.data(), kVaultBodySize);
  }
  std::span<const std::uint8_t, kVaultBodySize> body() const noexcept {
    return std::span<const std::uint8_t, kVaultBodySize>(body_.data(), kVaultBodySize);
  }
  // The 16400 bytes of slot i (0 to 7); another index stops the process.
  std::span<std::uint8_t, kVaultSlotSize> slot(std::size_t i);
  std::span<const std::uint8_t, kVaultSlotSize> slot(std::size_t i) const;

  bool operator==(const AccountVault& o) const noexcept {
    return salt == o.salt && params.m_kib == o.params.m_kib && params.t == o.params.t &&
           params.p == o.params.p && body_ == o.body_;
  }

 private:
  Bytes body_;  // always kVaultBodySize bytes
};

// One region to create: its password, the device key that goes with it and
// its plaintext. The views must outlive the call.
struct VaultRegion {
  ByteView password;
  Key32 device_key;
  ByteView plaintext;
};

struct CreatedVault {
  AccountVault vault;
  std::vector<Secret<32>> password_keys;  // one per region, in the regions' order
};

// Creates a vault of random slots and seals each region into a slot chosen
// by a random permutation, with one Argon2id run per region.
// TooManyEntries for more than 8 regions and PayloadTooLong for a plaintext
// over 16356 bytes (both before anything is drawn); Argon2 when the
// parameters break the rule (before any run) or Argon2id fails. With no
// regions the result is a vault of random slots, no keys, and the rule is
// not applied. Every key made on the way is wiped, on error paths too.
std::expected<CreatedVault, VaultError> create_vault(std::span<const VaultRegion> regions,
                                                     VaultParams params);

struct VaultOpened {
  std::optional<SecretBytes> plaintext;  // none: no slot holds this password's region
  Secret<32> password_key;               // kept by the caller to re-seal without Argon2id
};

// Checks the header's parameters (Argon2 if they break the rule, before any
// run), derives the password key with the header's salt and parameters
// (Argon2 on failure), then opens as open_vault_with_key. A wrong password
// is not an error: the plaintext is none.
std::expected<VaultOpened, VaultError> open_vault(const AccountVault& vault, ByteView password,
                                                  Key32 device_key);

// The region of this password key: the data of the first slot, in the order
// 0 to 7, that opens under the key in either form with a length field that
// fits its plaintext. A slot that opens with a bad length is skipped like one
// that does not open. None when no slot qualifies. Every plaintext buffer is
// wiped.
std::optional<SecretBytes> open_vault_with_key(const AccountVault& vault, Key32 password_key,
                                               Key32 device_key);

// Re-seals the region that open_vault_with_key finds for this key (the same
// slot by the same rule, so a re-seal can never land on a slot that opening
// would not have answered from) with a fresh nonce and fill, always in the
// written form. PayloadTooLong for more than 16356 bytes, false when the key
// finds no region; the vault is unchanged in both cases. Only that slot's
// 16400 bytes change.
std::expected<bool, VaultError> reseal_vault(AccountVault& vault, Key32 password_key,
                                             Key32 device_key, ByteView plaintext);

// Splits the file into header and body. BadContainer unless exactly 131228
// bytes; the parameters are not checked here (opening does that).
std::expected<AccountVault, VaultError> parse_vault_file(ByteView file);
// The 131228 file bytes, header then body.
Bytes encode_vault_file(const AccountVault& vault);

// The plaintext of slot i (16360 bytes in the written form, 16384 in the
// older form; the length field is not examined), or none when the slot opens
// in neither form under this key. The region keys are wiped.
std::optional<SecretBytes> open_vault_slot(const AccountVault& vault, Key32 password_key,
                                           Key32 device_key, std::size_t slot_index);

// Seals `data` into a 16400-byte slot i of this vault (written form, fresh
// nonce, random fill); PayloadTooLong over 16356 bytes. Does not change the
// vault: its salt is what the region keys depend on.
std::expected<VaultSlot, VaultError> seal_vault_slot(const AccountVault& vault, Key32 password_key,
                                                     Key32 device_key, std::size_t slot_index,
                                                     ByteView data);

// The 56 region-key bytes of slot i: region key (0..31) ‖ older-form nonce
// (32..55).
Secret<kVaultRegionKeysSize> vault_region_keys(View<kVaultSaltSize> salt, Key32 password_key,
                                               Key32 device_key, std::size_t slot_index);

namespace detail {

// The deterministic core of seal_vault_slot: `fill` is the 16356 − data.size()
// bytes that follow the data in the plaintext.
std::expected<VaultSlot, VaultError> seal_vault_slot_with(View<kVaultSaltSize> salt,
                                                          Key32 password_key, Key32 device_key,
                                                          std::size_t slot_index, ByteView data,
                                                          Nonce24 nonce, ByteView fill);

// The password derivation open_vault runs, replaceable so tests can see
// whether (and with what) it ran without paying for it.
using PasswordKdf = std::expected<void, int> (*)(ByteView password, ByteView salt,
                                                 Argon2Params params, std::span<std::uint8_t> out);

std::expected<VaultOpened, VaultError> open_vault_using(PasswordKdf kdf, const AccountVault& vault,
                                                        ByteView password, Key32 device_key);

}  // namespace detail

}  // namespace qv::crypto
