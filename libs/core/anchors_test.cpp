/*
 * Tests the anchor and administrator record operations on whole AccountStates built by state_with.
 * It stores setup anchors at epoch 1 and anchors under test at epoch 9, so the epoch shows which
 * entry a call wrote. The cases cover in-place replacement and list order, refusals of slot
 * numbers above 3 and of a fifth anchor, the one-administrator rule, removal that keeps order, and
 * the lowest free slot.
 */
#include "core/anchors.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/account_state.hpp"

namespace qv::core {
namespace {

// All 32 bytes are set to v. The same helper gives both an anchor's seed bytes and the bytes
// passed to new_account_state.
crypto::Array<32> anchor_bytes(std::uint8_t v) {
  crypto::Array<32> a;
  a.fill(v);
  return a;
}

// An anchor on `slot` whose epoch tells the anchors apart.
GroupAnchor anchor(std::uint8_t slot, std::uint64_t epoch) {
  // The slot number also fills the seed bytes, and the epoch becomes the seed's index, so
  // anchor(2, 9).epoch() is 9.
  GroupAnchor a(crypto::OnionRotation(anchor_bytes(slot), epoch));
  a.slot_number = slot;
  return a;
}

AdminGroupRecord admin(std::uint8_t slot, std::uint64_t wrap_index = 0) {
  AdminGroupRecord r;
  r.slot_number = slot;
  r.wrap_index = wrap_index;
  return r;
}

AccountState state_with(const std::vector<std::uint8_t>& slots,
                        std::optional<std::uint8_t> admin_slot) {
  AccountState s = new_account_state(anchor_bytes(0));
  // A setup upsert that is refused fails the test here instead of quietly leaving a shorter list
  // for the case to check.
  for (std::uint8_t slot : slots) EXPECT_TRUE(upsert_group_anchor(s, anchor(slot, 1)));
  if (admin_slot) {
    EXPECT_TRUE(upsert_admin_group(s, admin(*admin_slot)));
  }
  return s;
}

// (slot number, epoch) of each anchor in list order.
std::vector<std::pair<int, std::uint64_t>> anchors_of(const AccountState& s) {
  std::vector<std::pair<int, std::uint64_t>> out;
  for (const auto& a : s.groups) out.emplace_back(a.slot_number, a.epoch());
  return out;
}

TEST(GroupAnchors, UpsertReplacesInPlaceAppendsAndRefuses) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> stored;
    std::uint8_t slot;
    bool result;
    std::vector<std::pair<int, std::uint64_t>> after;
  };
  // In "replaces the third entry in place", slots 0 to 3 are stored at epoch 1 and slot 2 comes
  // back at epoch 9 in third position, not at the end. "slot 4 with room" shows that the bound is
  // checked even when there is space.
  const std::vector<Case> cases = {
      {"first anchor", {}, 2, true, {{2, 9}}},
      {"appended after the others", {3, 0}, 1, true, {{3, 1}, {0, 1}, {1, 9}}},
      {"replaces the third entry in place",
       {0, 1, 2, 3},
       2,
       true,
       {{0, 1}, {1, 1}, {2, 9}, {3, 1}}},
      {"replaces with fewer stored", {2, 0}, 2, true, {{2, 9}, {0, 1}}},
      {"slot 4 with four stored", {0, 1, 2, 3}, 4, false, {{0, 1}, {1, 1}, {2, 1}, {3, 1}}},
      {"slot 4 with room", {0}, 4, false, {{0, 1}}},
      {"slot 255", {}, 255, false, {}},
  };
  for (const auto& c : cases) {
    AccountState s = state_with(c.stored, std::nullopt);
    EXPECT_EQ(upsert_group_anchor(s, anchor(c.slot, 9)), c.result) << c.name;
    EXPECT_EQ(anchors_of(s), c.after) << c.name;
  }
}

TEST(GroupAnchors, AFifthAnchorIsRefusedOnlyWhenAllFourSlotsAreStored) {
  // Four anchors can only cover 0 to 3, so a new one always matches one of
  // them; the refusal shows when the list was filled another way.
  AccountState s = state_with({0, 1, 2}, std::nullopt);
  // This is pushed past upsert_group_anchor, so the list holds four entries with slot 3 absent.
  // The upsert of slot 3 then finds no match and meets the size limit.
  s.groups.push_back(anchor(2, 5));  // a duplicate put in directly
  EXPECT_FALSE(upsert_group_anchor(s, anchor(3, 9)));
  EXPECT_EQ(s.groups.size(), 4u);
}

TEST(AdminRecord, OneAdministeredGroupAtATime) {
  AccountState s = state_with({}, std::uint8_t{1});
  EXPECT_TRUE(upsert_admin_group(s, admin(1, 42)));
  EXPECT_EQ(s.admin_group->wrap_index, 42u);
  // Slot 0 is refused while the slot 1 record is held; the kept wrap_index of 42 shows nothing was
  // overwritten.
  EXPECT_FALSE(upsert_admin_group(s, admin(0, 43)));
  EXPECT_EQ(s.admin_group->slot_number, 1);
  EXPECT_EQ(s.admin_group->wrap_index, 42u);

  AccountState empty = state_with({}, std::nullopt);
  EXPECT_FALSE(upsert_admin_group(empty, admin(4)));
  EXPECT_FALSE(empty.admin_group.has_value());
  EXPECT_TRUE(upsert_admin_group(empty, admin(3)));
}

TEST(GroupRecords, Removal) {
  AccountState s = state_with({0, 3}, std::uint8_t{3});
  EXPECT_TRUE(remove_group_record(s, 3));
  EXPECT_EQ(anchors_of(s), (std::vector<std::pair<int, std::uint64_t>>{{0, 1}}));
  EXPECT_FALSE(s.admin_group.has_value());
  // The slot is already gone, so the second removal finds nothing and returns false.
  EXPECT_FALSE(remove_group_record(s, 3));

  // Only the administrator record, or only the anchor, counts as removed.
  AccountState only_admin = state_with({}, std::uint8_t{2});
  EXPECT_TRUE(remove_group_record(only_admin, 2));
  AccountState order = state_with({2, 0, 1}, std::nullopt);
  EXPECT_TRUE(remove_group_record(order, 0));
  EXPECT_EQ(anchors_of(order), (std::vector<std::pair<int, std::uint64_t>>{{2, 1}, {1, 1}}));

  AccountState member = state_with({0, 1}, std::uint8_t{1});
  // The administered slot is refused, and both its anchor and the record stay.
  EXPECT_FALSE(remove_member_group(member, 1));
  EXPECT_EQ(member.groups.size(), 2u);
  EXPECT_TRUE(member.admin_group.has_value());
  EXPECT_TRUE(remove_member_group(member, 0));
  EXPECT_EQ(anchors_of(member), (std::vector<std::pair<int, std::uint64_t>>{{1, 1}}));
  // Slot 2 has neither an anchor nor a record, so there is nothing to remove.
  EXPECT_FALSE(remove_member_group(member, 2));
}

TEST(GroupRecords, FreeSlot) {
  struct Case {
    std::vector<std::uint8_t> anchors;
    std::optional<std::uint8_t> admin_slot;
    std::vector<std::uint8_t> taken;
    std::optional<std::uint8_t> free;
  };
  // In the last case, the taken entry 7 lies outside 0 to 3 and never matches, while the taken 0
  // pushes the answer to 1.
  const Case cases[] = {
      {{}, std::nullopt, {}, 0},
      {{0, 2}, std::nullopt, {1}, 3},
      {{0, 1, 2}, 3, {}, std::nullopt},
      {{}, 0, {}, 1},
      {{1}, std::nullopt, {0, 2, 3}, std::nullopt},
      {{}, std::nullopt, {7, 0}, 1},
  };
  for (const auto& c : cases) {
    const AccountState s = state_with(c.anchors, c.admin_slot);
    EXPECT_EQ(free_group_slot(s, c.taken), c.free);
  }
}

}  // namespace
}  // namespace qv::core
