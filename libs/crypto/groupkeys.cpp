/*
 * Derives a group's long-lived keys and addresses, each by HKDF-Expand of a key the caller passes,
 * under a fixed label with slot, generation, epoch, group id, selector or period appended
 * little-endian to the info. Secrets come back in wiping Secret holders. Values meant to be shown
 * to others come back as plain arrays through expand_public. The identity public key clamps the
 * output of group_identity_secret before x25519_public. The cover cursor is split into a
 * derivation step and a pure arithmetic step in detail, which the tests drive with chosen bytes.
 */
#include "crypto/groupkeys.hpp"

#include <limits>

#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "crypto/x25519.hpp"

namespace qv::crypto {
namespace {

// Expands straight into a plain array with no wiping holder, so it is used only for outputs that
// are not secret.
Array<32> expand_public(Key32 key, std::string_view lbl) {
  Array<32> out;
  hkdf_expand_into(key, as_bytes(lbl), out);
  return out;
}

}  // namespace

Secret<32> group_wauth_seed(Key32 account_secret, std::uint8_t slot, std::uint32_t generation) {
  ByteWriter info;
  // Generation 0 omits the counter and uses the other label, so a seed of generation c ≠ 0 never
  // shares its info with a generation-0 seed.
  if (generation == 0) {
    info.str(label::kGrpWauthV1).u8(slot);
  } else {
    info.str(label::kGrpWauthV2).u32(generation).u8(slot);
  }
  return hkdf_expand_key<32>(account_secret, info.view());
}

Secret<32> ctrl_secret_v2(Key32 write_seed) {
  return hkdf_expand_key<32>(write_seed, as_bytes(label::kGrpCtrlSecretV2));
}

Secret<32> ctrl_secret_v3(Key32 control_secret, Key32 group_secret, std::uint64_t new_epoch) {
  // The info holds the group secret, so it is built in a buffer we wipe.
  Secret<label::kGrpCtrlSecretV3.size() + 32 + 8> info;
  // The buffer is sized for exactly the label, the 32-byte group secret and the u64 epoch, so the
  // writer fills it completely.
  ByteWriter(info.span()).str(label::kGrpCtrlSecretV3).bytes(group_secret).u64(new_epoch);
  return hkdf_expand_key<32>(control_secret, info.view());
}

Secret<32> ctrl_mac_key_v1(Key32 write_seed) {
  return hkdf_expand_key<32>(write_seed, as_bytes(label::kGrpCtrlMacV1));
}

Secret<32> ctrl_mac_key_v2(Key32 control_secret) {
  return hkdf_expand_key<32>(control_secret, as_bytes(label::kGrpCtrlMacV2));
}

Secret<32> ctrl_id_v2(Key32 control_secret) {
  return hkdf_expand_key<32>(control_secret, as_bytes(label::kGrpCtrlIdV2));
}

Array<32> group_id(Key32 group_write_public) {
  return expand_public(group_write_public, label::kGrpId);
}

Secret<32> group_identity_secret(Key32 account_secret, Key32 group_id) {
  ByteWriter info;
  info.str(label::kGrpIk).bytes(group_id);
  return hkdf_expand_key<32>(account_secret, info.view());
}

Array<32> group_identity_public(Key32 account_secret, Key32 group_id) {
  Secret<32> clamped = group_identity_secret(account_secret, group_id);
  // Same clamp as x25519_shared applies to this secret, so this public key matches the scalar
  // peers meet in their pairwise secrets.
  clamped[0] &= 0xF8;
  clamped[31] = static_cast<std::uint8_t>((clamped[31] & 0x3F) | 0x40);
  return x25519_public(clamped);
}

Array<32> group_ns_key(Key32 group_secret) { return expand_public(group_secret, label::kGrpNs); }

Array<32> group_ns_media_key(Key32 group_secret) {
  return expand_public(group_secret, label::kGrpNsMed);
}

std::uint8_t group_cover_selector(std::uint8_t ns, std::uint8_t slot) noexcept {
  // Example: ns 1, slot 2 gives 1 | 4 = 5; slot 5 is masked to 1, so ns 1, slot 5 gives 3.
  return static_cast<std::uint8_t>((ns & 0x01) | ((slot & 0x03) << 1));
}

Array<32> group_ns_cover(Key32 key, std::uint8_t selector, std::uint64_t period) {
  ByteWriter info;
  info.str(label::kGrpNsCover).u8(selector).u64(period);
  Array<32> out;
  hkdf_expand_into(key, info.view(), out);
  return out;
}

std::uint64_t group_cover_since(Key32 key, std::uint8_t selector, std::uint64_t period) {
  return detail::group_cover_cursor(detail::group_cover_since_material(key, selector), period);
}

namespace detail {

Array<16> group_cover_since_material(Key32 key, std::uint8_t selector) {
  ByteWriter info;
  info.str(label::kGrpCoverSince).u8(selector);
  Array<16> out;
  hkdf_expand_into(key, info.view(), out);
  return out;
}

std::uint64_t group_cover_cursor(View<16> material, std::uint64_t period) noexcept {
  ByteReader r(material);
  // x and y are the two little-endian halves of the 16 bytes. Example: x = 70, y = 4 gives m = 2;
  // period 4097 gives p = 8194, p mod 4096 = 2, cursor 6 + 2 = 8.
  const std::uint64_t x = r.u64();
  const std::uint64_t y = r.u64();
  const std::uint64_t m = y % 3 + 1;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates rather than wrapping: period 2^63 with m = 2 exceeds kMax / 2, so p = kMax and p mod
  // 4096 = 4095.
  const std::uint64_t p = period > kMax / m ? kMax : period * m;
  // 0 to 63 plus 0 to 4095, so the cursor never exceeds 4158.
  return x % 64 + p % 4096;
}

}  // namespace detail
}  // namespace qv::crypto
