/*
 * Keeps the list of group anchors and the single administrator record inside AccountState, keyed
 * by a shared slot number 0 to 3. The two upserts check the slot bound before they touch any
 * state, so a refused call leaves the state unchanged. Removal clears both lists by slot number.
 * free_group_slot scans both lists and the caller's in-memory sessions for the lowest number none
 * of them uses.
 */
#include "core/anchors.hpp"

#include <algorithm>
#include <utility>

#include "core/account_state.hpp"

namespace qv::core {

// A matching slot is replaced before the size check, so with four anchors stored an update to one
// of them still succeeds; only an anchor for a new slot can meet the kGroupSlots limit.
bool upsert_group_anchor(AccountState& state, GroupAnchor anchor) {
  if (anchor.slot_number > kMaxGroupSlotNumber) return false;
  for (GroupAnchor& stored : state.groups) {
    if (stored.slot_number == anchor.slot_number) {
      stored = std::move(anchor);
      return true;
    }
  }
  if (state.groups.size() >= kGroupSlots) return false;
  state.groups.push_back(std::move(anchor));
  return true;
}

AdminGroupRecord clone_admin_group_record(const AdminGroupRecord& r) {
  AdminGroupRecord out;
  // Each wrap seed is rebuilt from its key and index, giving the copy its own seeds, since the
  // record cannot be copied as a whole.
  for (const auto& w : r.member_wrap_seeds) out.member_wrap_seeds.emplace_back(w.key(), w.index());
  out.member_contacts = r.member_contacts;
  out.wrap_index = r.wrap_index;
  out.box_period = r.box_period;
  out.roster_check = r.roster_check;
  if (r.ctrl_secret) out.ctrl_secret = r.ctrl_secret->clone();
  out.slot_number = r.slot_number;
  return out;
}

bool upsert_admin_group(AccountState& state, AdminGroupRecord record) {
  if (record.slot_number > kMaxGroupSlotNumber) return false;
  // A record for a different slot blocks the store, while one for the same slot is overwritten
  // whole.
  if (state.admin_group && state.admin_group->slot_number != record.slot_number) return false;
  state.admin_group = std::move(record);
  return true;
}

bool remove_group_record(AccountState& state, std::uint8_t slot_number) {
  const std::size_t removed = std::erase_if(
      state.groups, [&](const GroupAnchor& a) { return a.slot_number == slot_number; });
  bool admin_removed = false;
  if (state.admin_group && state.admin_group->slot_number == slot_number) {
    state.admin_group.reset();
    admin_removed = true;
  }
  // Either kind of removal alone is enough for true; false only when the slot had neither an
  // anchor nor the administrator record.
  return removed > 0 || admin_removed;
}

bool remove_member_group(AccountState& state, std::uint8_t slot_number) {
  if (state.admin_group && state.admin_group->slot_number == slot_number) return false;
  return remove_group_record(state, slot_number);
}

std::optional<std::uint8_t> free_group_slot(const AccountState& state,
                                            std::span<const std::uint8_t> taken) {
  // s runs 0 to 3 inclusive. For example, anchors {0, 2} with taken {1} make 0, 1 and 2 used, so 3
  // is returned.
  for (std::uint8_t s = 0; s <= kMaxGroupSlotNumber; ++s) {
    const bool used = std::ranges::any_of(
                          state.groups, [&](const GroupAnchor& a) { return a.slot_number == s; }) ||
                      (state.admin_group && state.admin_group->slot_number == s) ||
                      std::ranges::find(taken, s) != taken.end();
    if (!used) return s;
  }
  return std::nullopt;
}

}  // namespace qv::core
