/*
 * Tests the administrator's name publishing through the poll tick and through publish_member_name,
 * against a two-member group the user administers in slot 1. The cases cover a member's name being
 * published and its request dropped, a refused publish retried on a later tick, a record changed
 * mid-plan being refused, and refusals that happen before any put.
 */
#include "groups/name_change.hpp"

#include <gtest/gtest.h>

#include "core/anchors.hpp"
#include "groups/group_test_support.hpp"
#include "groups/poll_tick.hpp"

namespace qv::groups {
namespace {

using namespace testing;

// The user administers a version-3 group of two in slot 1; member 1 is the
// user's contact 5.
class NameChange : public GroupsFixture {
 public:
  void SetUp() override {
    GroupsFixture::SetUp();
    now_ = world_.now;
    open_session(0);
    // The group has member "b", with contact bytes self and 5, so request(5, …) targets roster
    // position 1.
    install_administered_group(world_, state_, {"b"}, {core::kContactRefSelf, 5}, group_id_);
  }
  void request(std::uint64_t contact, std::string name) {
    app::NameChangeRequest r;
    std::copy(group_id_.begin(), group_id_.end(), r.group_id.begin());
    r.contact_index = contact;
    r.name = std::move(name);
    state_.name_change_requests->lock()->push_back(std::move(r));
  }
  std::size_t requests() { return state_.name_change_requests->lock()->size(); }
  std::string roster_name(std::size_t i) {
    auto groups = state_.group_sessions->lock();
    const auto& names = groups->front().roster->member_names;
    // An unset name and a roster with no names both read as "", which lets the failure test expect
    // "" either way.
    return i < names.size() ? names[i] : "";
  }

  GroupWorld world_{3, 1};
  crypto::Array<32> group_id_{};
};

TEST_F(NameChange, TheTickPublishesAMembersNameAndDropsTheRequest) {
  request(9, "başkası");  // not a member of the group: never taken
  request(5, "Ayşe");
  ASSERT_TRUE(group_poll_tick(state_, sink_, relay()).has_value());
  // This count is the whole publish of one change. The same count after the second tick shows that
  // the non-member request wrote nothing.
  EXPECT_EQ(fake_.puts().size(), 12u);
  EXPECT_EQ(roster_name(1), "Ayşe");
  ASSERT_EQ(requests(), 1u);
  EXPECT_EQ(state_.name_change_requests->lock()->front().contact_index, 9u);
  {
    auto s = state_.session->lock();
    EXPECT_EQ((*s)->account.admin_group->wrap_index, 3u);
  }
  // The remaining request is never taken: nothing more is written.
  ASSERT_TRUE(group_poll_tick(state_, sink_, relay()).has_value());
  EXPECT_EQ(fake_.puts().size(), 12u);
}

TEST_F(NameChange, AFailedPublishKeepsTheRequestForTheNextTick) {
  request(5, "Ayşe");
  // The fake refuses the put listed as 0. The publish fails, apply_one_name_change stays silent,
  // and the tick itself still succeeds.
  fake_.refuse_puts = {0};
  ASSERT_TRUE(group_poll_tick(state_, sink_, relay()).has_value());
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(roster_name(1), "");
  fake_.refuse_puts.clear();
  // The test discards the plan kept from the refused publish before the retry tick.
  state_.pending_publish->lock()->reset();
  ASSERT_TRUE(group_poll_tick(state_, sink_, relay()).has_value());
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(roster_name(1), "Ayşe");
}

TEST_F(NameChange, ARecordChangedWhileThePlanWasBuiltIsNotPublished) {
  GroupRelay r = relay();
  auto solve = r.solve;
  bool changed = false;
  // The wrapped solve flips roster_check once, during the build of the publish plan. The procedure
  // must notice that the record differs from the one it drafted from, and it refuses before any
  // put.
  r.solve = [&, solve](crypto::ByteView d, crypto::View<32> s, crypto::ByteView p) {
    if (!changed) {
      changed = true;
      auto session = state_.session->lock();
      (*session)->account.admin_group->roster_check ^= 1;
    }
    return solve(d, s, p);
  };
  EXPECT_EQ(publish_member_name(state_, r, 1, 5, "Ayşe"),
            std::unexpected(std::string(kRecordChangedMeanwhile)));
  EXPECT_TRUE(fake_.puts().empty());
}

TEST_F(NameChange, RefusalsBeforeAnyWork) {
  // Refusals are checked in turn. Contact 7 is not a member, slot 2 is not administered, and a
  // control byte breaks the name rule; none of them reaches the relay.
  EXPECT_EQ(publish_member_name(state_, relay(), 1, 7, "x"),
            std::unexpected(std::string("kişi üye değil")));
  EXPECT_EQ(publish_member_name(state_, relay(), 2, 5, "x"),
            std::unexpected(std::string("bu grubun yöneticisi değilsin")));
  EXPECT_EQ(publish_member_name(state_, relay(), 1, 5, std::string("a\x01", 2)),
            std::unexpected(std::string("ad geçersiz")));
  EXPECT_TRUE(fake_.puts().empty());
}

}  // namespace
}  // namespace qv::groups
