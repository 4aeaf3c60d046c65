#pragma once
// The long-lived keys of a group, each one labelled HKDF-Expand of a secret
// the group code already holds (expand(K, info, n): K used directly as the
// pseudo-random key, integers little-endian):
//
//   group_wauth_seed   account secret  "vellmoran/v1/grp-wauth" ‖ slot            (generation 0)
//                                      "vellmoran/v2/grp-wauth" ‖ c (u32) ‖ slot  (generation c ≠
//                                      0)
//   ctrl_secret_v2     write seed      "vellmoran/v2/grp-ctrl-secret"
//   ctrl_secret_v3     control secret  "vellmoran/v3/grp-ctrl-secret" ‖ group secret ‖ epoch (u64)
//   ctrl_mac_key_v1    write seed      "vellmoran/v1/grp-ctrl-mac"
//   ctrl_mac_key_v2    control secret  "vellmoran/v2/grp-ctrl-mac"
//   ctrl_id_v2         control secret  "vellmoran/v2/grp-ctrl-id"
//   group_id           group write public key  "vellmoran/v1/grp-id"
//   group_identity_secret  account secret  "vellmoran/v1/grp-ik" ‖ group id
//   group_ns_key       group secret    "vellmoran/v1/grp-ns"
//   group_ns_media_key group secret    "vellmoran/v1/grp-ns-med"
//   group_ns_cover     caller's key    "vellmoran/v1/grp-ns-cover" ‖ selector ‖ period (u64)
//   group_cover_since  caller's key    "vellmoran/v1/grp-cover-since" ‖ selector  (16 bytes)
//
// All 32 bytes except the cover cursor's 16. Secrets come back in wiping
// holders; values that travel to a relay or stand in a roster (group id,
// namespace and cover addresses, identity public key) come back as plain
// arrays. The group id is one of those: anyone who holds the group write
// public key computes it. Every temporary is wiped.

#include <cstdint>

#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"

namespace qv::crypto {

// Seed of the administrator's group write-authorisation key for a group
// slot (0 to 3) and that slot's generation counter: the first form while
// the counter is 0, the second one for every later generation.
Secret<32> group_wauth_seed(Key32 account_secret, std::uint8_t slot, std::uint32_t generation);

// Control secret of a version-2 key set, and the first one of version 3.
Secret<32> ctrl_secret_v2(Key32 write_seed);
// The next version-3 control secret, taken when the group moves to
// `new_epoch` with the new epoch's group secret.
Secret<32> ctrl_secret_v3(Key32 control_secret, Key32 group_secret, std::uint64_t new_epoch);
// MAC key (which is also the stored control secret) of a version-1 key set.
Secret<32> ctrl_mac_key_v1(Key32 write_seed);
// MAC key and control id of version-2 and version-3 key sets. (A version-1
// key set uses the group id as its control id.) The control id keys the
// sealing of the control box, so it is kept like a secret.
Secret<32> ctrl_mac_key_v2(Key32 control_secret);
Secret<32> ctrl_id_v2(Key32 control_secret);

// The group id of a group write public key (a compressed Ed25519 point).
Array<32> group_id(Key32 group_write_public);

// The member's X25519 group identity secret for a group, and its public
// key: the secret clamped and multiplied by the base point, the key that
// stands for the member in the roster. The clamped copy is wiped.
Secret<32> group_identity_secret(Key32 account_secret, Key32 group_id);
Array<32> group_identity_public(Key32 account_secret, Key32 group_id);

// Namespace keys of a group secret: the inbox address of the group's text
// messages and of its media (they change with every epoch, as the group
// secret does).
Array<32> group_ns_key(Key32 group_secret);
Array<32> group_ns_media_key(Key32 group_secret);

// Selector byte of a cover fetch: namespace (0 text, 1 media) in bit 0,
// group slot (0 to 3) in bits 1 and 2. Values outside those ranges are
// masked to them.
std::uint8_t group_cover_selector(std::uint8_t ns, std::uint8_t slot) noexcept;

// Address of a cover fetch that stands in for a group namespace during a
// period; it changes with the period.
Array<32> group_ns_cover(Key32 key, std::uint8_t selector, std::uint64_t period);

// Cursor from which that cover namespace is fetched during a period: with
// x, y the two little-endian u64 halves of the 16-byte expand, m = y mod 3
// + 1 and p = period × m (18446744073709551615 when the product overflows),
// the cursor is (x mod 64) + (p mod 4096), between 0 and 4158.
std::uint64_t group_cover_since(Key32 key, std::uint8_t selector, std::uint64_t period);

namespace detail {
// The 16 bytes behind group_cover_since, before they become a cursor.
Array<16> group_cover_since_material(Key32 key, std::uint8_t selector);
// The cursor rule alone, from those 16 bytes and the period.
std::uint64_t group_cover_cursor(View<16> material, std::uint64_t period) noexcept;
}  // namespace detail

}  // namespace qv::crypto
