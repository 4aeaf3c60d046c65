#pragma once
// The unlocked account and its snapshot, the plaintext of one password
// region of the account vault.
//
// Snapshot, integers little-endian; "vN" is the first version a field is in
// (absent fields take the value in brackets):
//
//   version (1: 17 written, 2 to 17 read) ‖ account secret (32) ‖
//   contacts (the slot table's stored form: n ‖ n records, see slots.hpp) ‖
//   v5  relay: R (u16) ‖ R bytes of UTF-8                           (empty)
//   v6  confirmed bits (u32): bit i = contact ordinal i               (none)
//   v14 safety-number bits (u32)                                     (none)
//   v7  g (1, 0 to 4) ‖ g anchor records                             (none)
//   v8  administrator record present (1: 0 or 1) ‖ the record        (none)
//   v9  retired marker A (1): when 1, 72 bytes follow and are skipped
//   v11 retired marker B (1): when 1, 32 bytes follow and are skipped
//   v12 group generations: 4 × u32 for slot numbers 0 to 3          (0)
// and nothing after.
//
// Anchor record:
//   v8 slot number (1; before v8 the record's position) ‖ administrator
//   contact (1, as an ordinal) ‖ wrap seed index = epoch (u64) ‖ wrap seed
//   key (32) ‖ v10 media send counter (u64) ‖ message send counter (u64) ‖
//   v8 message inbox cursor (u64) ‖ v8 media inbox cursor (u64) ‖
//   v12 control version (1, 0 to 3) ‖ v12 control key (32, zero for
//   version 0) ‖ v17 chain value (u64)
//
// Administrator record (v8):
//   slot number (1) ‖ wrap index (u64) ‖ box period (u64) ‖ roster check
//   (u32) ‖ k (1, ≤ 63) ‖ k × (index u64 ‖ key 32) ‖ v16 control secret
//   present (1) ‖ [control secret (32) when that byte is 1] ‖ v16 c (1, ≤ 63)
//   ‖ c member contacts (as ordinals)
//
// Contacts are stored without their slot indices and referred to by ordinal
// (the position of an Active slot among the Active slots); the reader puts
// them into slots 0 to n−1. A reference to a slot that holds no stored
// contact becomes 254 ("gone"); 255 keeps its meaning.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/anchors.hpp"
#include "core/slots.hpp"
#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"

namespace qv::core {

inline constexpr std::uint8_t kSnapshotVersion = 17;
inline constexpr std::uint8_t kOldestSnapshotVersion = 2;

struct AccountState {
  // The relay onion address the user chose; empty when none.
  std::string relay;
  // At most four, at most one per group slot number.
  std::vector<GroupAnchor> groups;
  // The group the user administers, if any.
  std::optional<AdminGroupRecord> admin_group;
  ContactTable contacts;
  // Drawn when the account is created; never changes. The administrator's
  // group write seeds come from it and group_generations.
  crypto::Secret<32> account_secret;
  // Per group slot number: how many groups the user has created in it (0:
  // none, which selects the first-version derivation); saturates.
  std::array<std::uint32_t, kGroupSlots> group_generations{};
  // Read from a version-2 snapshot; never written. The unlock saves such a
  // state at once, which rewrites it in the current version.
  bool legacy_snapshot = false;
};

// An account with this secret and nothing else: no relay, groups or
// administrator record, 24 Empty slots, generations 0.
AccountState new_account_state(crypto::Key32 account_secret);

// Replaces the relay address. Checking it is the caller's.
void set_relay_address(AccountState& state, std::string_view relay);

// The version-17 snapshot. Cannot fail and checks no limit: a state too
// large for one vault region yields a longer snapshot, which the vault
// refuses to seal. A relay address longer than 65535 bytes is written cut
// to that length (such a snapshot is far over the region's limit anyway).
// The result holds keys and is wiped when released.
crypto::SecretBytes encode_account_snapshot(const AccountState& state);

// The state of a snapshot of version 2 to 17, or none for any fault: too
// short, an unknown version, more than 24 contacts, a field running past the
// end, a petname or relay that is not UTF-8, more than 4 anchors, an anchor
// or administrator slot number above 3, two anchors with the same slot
// number, a control version above 3, a presence byte above 1, more than 63
// member seeds or member contacts, trailing bytes. The input is only read.
std::optional<AccountState> decode_account_snapshot(crypto::ByteView snapshot);

}  // namespace qv::core
