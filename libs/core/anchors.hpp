#pragma once
// Group anchors and the administrator record: what of a group must survive
// a lock, kept inside the account state and so in the vault.
//
// One GroupAnchor per group the user belongs to (the administered group
// included), at most four, and for the one group the user administers an
// AdminGroupRecord with what the next control box needs. Both are keyed by a
// group slot number 0 to 3, shared by the two lists: the administrator
// record and the anchor of the same group carry the same number. The number
// also indexes the account's four per-slot generation counters, so no record
// may carry a number above 3.
//
// The operations keep these rules: at most four anchors, no two with the
// same slot number, at most one administrator record, no slot number above
// 3. Their byte form is part of the account snapshot.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/control_header.hpp"
#include "crypto/rotation.hpp"
#include "crypto/secret.hpp"

namespace qv::core {

struct AccountState;

inline constexpr std::size_t kGroupSlots = 4;
inline constexpr std::uint8_t kMaxGroupSlotNumber = 3;
inline constexpr std::size_t kMaxGroupMembers = 63;

// Contact references of group records (an anchor's administrator, an
// administrator record's members): a contact slot index 0 to 23, or one of
// these two values.
inline constexpr std::uint8_t kContactRefSelf =
    255;  // the user (administrator) / no contact (member)
inline constexpr std::uint8_t kContactRefGone =
    254;  // not among the stored contacts at the last save

// Which inbox a counter or cursor belongs to.
inline constexpr std::size_t kInboxMessages = 0;
inline constexpr std::size_t kInboxMedia = 1;

// The stored part of one group session. Move-only: it owns keys.
struct GroupAnchor {
  explicit GroupAnchor(crypto::OnionRotation seed) noexcept : wrap_seed(std::move(seed)) {}

  // The user's chain of per-epoch group wrap seeds; its index is the
  // group's epoch.
  crypto::OnionRotation wrap_seed;
  // The next counters of the user's own posts: messages, media.
  std::array<std::uint64_t, 2> send_counters{};
  // The fetch cursors of the group inbox: messages, media.
  std::array<std::uint64_t, 2> inbox_cursors{};
  // The first 8 bytes (little-endian) of the last applied roster digest; 0
  // when not yet set.
  std::uint64_t chain_value = 0;
  std::uint8_t slot_number = 0;
  // The administrator's contact slot index, kContactRefSelf when the user
  // administers the group, kContactRefGone when the contact was lost.
  std::uint8_t admin_contact = kContactRefGone;
  ControlHeader control_header;

  std::uint64_t epoch() const noexcept { return wrap_seed.index(); }
};

// The administrator's state of the last fully published control box.
// Move-only: it owns keys.
struct AdminGroupRecord {
  // One per roster member, in roster order.
  std::vector<crypto::OnionRotation> member_wrap_seeds;
  // One per roster member when present (may be empty): the member's contact
  // slot index, kContactRefSelf for no contact (the administrator's own
  // entry), kContactRefGone when it was lost.
  std::vector<std::uint8_t> member_contacts;
  // The index every member wrap seed was advanced to: the box's epoch.
  std::uint64_t wrap_index = 0;
  // The 72-hour period the box was built in.
  std::uint64_t box_period = 0;
  // The first four bytes (little-endian) of the published roster's digest.
  std::uint32_t roster_check = 0;
  // The control secret the published box moves the group to (control
  // version 3).
  std::optional<crypto::Secret<32>> ctrl_secret;
  std::uint8_t slot_number = 0;
};

// A copy of `r` with its own keys (the record itself is move-only): the
// group commands copy it out of the session to build a plan without the
// session's lock.
AdminGroupRecord clone_admin_group_record(const AdminGroupRecord& r);

// Stores `anchor`: over the anchor with the same slot number, in its place
// in the list; else appended when fewer than four are stored. False, with
// nothing changed, when four others are stored or the slot number is above 3.
bool upsert_group_anchor(AccountState& state, GroupAnchor anchor);

// Stores `record` when no administrator record is stored or the stored one
// has the same slot number (it is replaced). False, with `record` released
// and nothing changed, when a record for another slot number is stored or
// the slot number is above 3.
bool upsert_admin_group(AccountState& state, AdminGroupRecord record);

// Removes every anchor and the administrator record with this slot number,
// keeping the order of the others. True when something was removed.
bool remove_group_record(AccountState& state, std::uint8_t slot_number);

// As remove_group_record, but refuses (false, nothing removed) when the
// administrator record has this slot number: the administered group is
// disbanded, not left.
bool remove_member_group(AccountState& state, std::uint8_t slot_number);

// The lowest slot number 0 to 3 that no anchor, no administrator record and
// no entry of `taken` (the group sessions held in memory) uses; none when
// all four are in use.
std::optional<std::uint8_t> free_group_slot(const AccountState& state,
                                            std::span<const std::uint8_t> taken);

}  // namespace qv::core
