/*
 * Drives leave_group against a fixture where the user is a joined member of a one-group world. A
 * recording ControlSender stands in for the relay path. The tests check what is sent and to whom.
 * They also check that memory, the saved anchors and the groups-changed event follow the result,
 * and that a lock or a newer generation stops the leave before it touches the next session.
 * DropGroupSessions tests the list helper on its own.
 */
#include "groups/leave.hpp"

#include <gtest/gtest.h>

#include "app/events.hpp"
#include "core/anchors.hpp"
#include "custody/persist.hpp"
#include "custody/session_lock.hpp"
#include "groups/group_test_support.hpp"
#include "groups/group_texts.hpp"

namespace qv::groups {
namespace {

using namespace testing;

// The user is member 1 of the world's group (slot 1), which it joined
// through contact 0, its administrator; the anchor is in the account.
class Leave : public GroupsFixture {
 public:
  // The anchor goes into the account and the session into memory, so both stores hold something
  // the leave must remove.
  void SetUp() override {
    GroupsFixture::SetUp();
    world_.publish_first();
    world_.publish_next({"b"});
    open_session(1);
    core::GroupSession g = joined_member(world_, 1);
    {
      auto s = state_.session->lock();
      ASSERT_TRUE(core::upsert_group_anchor((*s)->account, core::group_anchor_from_session(g)));
    }
    state_.group_sessions->lock()->push_back(std::move(g));
  }

  // Records what would go to which contact, and answers `answer`.
  ControlSender sender(std::expected<void, std::string> answer) {
    // Each call keeps a copy of the frame's bytes and the contact, then returns the fixed answer.
    return [this, answer](crypto::ByteView frame, std::uint64_t contact) {
      sent_.push_back({crypto::Bytes(frame.begin(), frame.end()), contact});
      return answer;
    };
  }
  // True while any group session is in memory; the fixture holds only the one group.
  bool in_memory() {
    auto g = state_.group_sessions->lock();
    return !g->empty();
  }
  // Counts the account's groups as read back by disk_account, so this shows what the vault holds.
  std::size_t anchors_on_disk() { return disk_account().groups.size(); }

  struct Sent {
    crypto::Bytes frame;
    std::uint64_t contact;
  };
  std::vector<Sent> sent_;
  GroupWorld world_{1, 1};
};

TEST_F(Leave, TellsTheAdministratorAndForgetsTheGroupEverywhere) {
  // The anchor reaches the vault first, so that leaving has to take it out.
  {
    auto s = state_.session->lock();
    ASSERT_TRUE(custody::persist_session(**s).has_value());
  }
  ASSERT_EQ(anchors_on_disk(), 1u);

  EXPECT_EQ(leave_group(state_, sink_, 1, sender({})), true);
  ASSERT_EQ(sent_.size(), 1u);
  // The frame is tag, kind and slot 1, sent to contact 0, the administrator the fixture set up.
  EXPECT_EQ(sent_[0].frame, crypto::Bytes({4, 2, 1}));
  EXPECT_EQ(sent_[0].contact, 0u);
  EXPECT_FALSE(in_memory());
  EXPECT_EQ(anchors_on_disk(), 0u);
  EXPECT_EQ(sink_.named(app::event::groups_changed).size(), 1u);
}

TEST_F(Leave, AnUnreachableAdministratorStillLetsTheMemberGo) {
  // The sender's failure only turns the answer false; memory, vault and the event change as on
  // success.
  EXPECT_EQ(leave_group(state_, sink_, 1, sender(std::unexpected("relay yok"))), false);
  EXPECT_FALSE(in_memory());
  EXPECT_EQ(anchors_on_disk(), 0u);
  EXPECT_EQ(sink_.named(app::event::groups_changed).size(), 1u);
}

TEST_F(Leave, TheAdministratorAndAnUnknownSlotAreRefusedWithNothingChanged) {
  // Making the user the administrator of slot 1 triggers kAdminCannotLeave; slot 2 has no group at
  // all.
  state_.group_sessions->lock()->front().admin_contact = core::kContactRefSelf;
  EXPECT_EQ(leave_group(state_, sink_, 1, sender({})),
            std::unexpected(std::string(kAdminCannotLeave)));
  EXPECT_EQ(leave_group(state_, sink_, 2, sender({})),
            std::unexpected(std::string(kGroupNotFound)));
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(in_memory());
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(Leave, ALockWhileTheAdministratorIsToldLeavesTheNextSessionAlone) {
  // Simulates a lock and a new unlock during the send, with a group in the same slot in the new
  // session. The check after the send must leave that group in place.
  const ControlSender lock_then_fail = [this](crypto::ByteView, std::uint64_t) {
    custody::lock_session(state_);
    open_session(0);  // the next unlock, perhaps the decoy's
    state_.group_sessions->lock()->push_back(joined_member(world_, 1));
    return std::expected<void, std::string>(std::unexpected("kilitlendi"));
  };
  EXPECT_EQ(leave_group(state_, sink_, 1, lock_then_fail),
            std::unexpected(std::string(kSessionLocked)));
  // The group in that slot now is the next session's: it stays.
  EXPECT_TRUE(in_memory());
  EXPECT_TRUE(sink_.named(app::event::groups_changed).empty());
}

// A leave that belongs to an earlier session (a contact's deletion that
// began before a lock and another unlock) tells nobody and changes nothing.
TEST_F(Leave, ALeaveOfAnEarlierSessionDoesNothingInTheNextOne) {
  const std::uint64_t earlier = state_.session_generation->load();
  // Moves to a later generation without closing the session, so only the generation check can
  // refuse.
  state_.session_generation->fetch_add(1);
  const std::size_t anchors = anchors_on_disk();
  EXPECT_EQ(leave_group(state_, sink_, 1, sender({}), earlier),
            std::unexpected(std::string(kSessionLocked)));
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(in_memory());
  EXPECT_EQ(anchors_on_disk(), anchors);
  EXPECT_TRUE(sink_.events().empty());
}

TEST_F(Leave, AFailedSaveIsReportedAfterTheGroupLeftMemory) {
  // Persisting fails here. The sessions are dropped before the save, so the group is gone, yet no
  // event is raised.
  break_the_disk();
  auto r = leave_group(state_, sink_, 1, sender({}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with(kVaultNotWritten)) << r.error();
  EXPECT_FALSE(in_memory());
  EXPECT_TRUE(sink_.named(app::event::groups_changed).empty());
}

TEST(DropGroupSessions, RemovesEveryRecordOfTheSlotAndKeepsTheOrder) {
  // The sessions differ only in slot and rewind_mark, and the mark identifies each one after the
  // drop.
  const auto session = [](std::uint8_t slot, std::uint64_t mark) {
    core::GroupSession g = core::new_group_session(slot, 0, qv::testing::test_key("k").view(),
                                                   qv::testing::test_key("w").view(), 1,
                                                   qv::testing::test_key("a").view());
    g.rewind_mark = mark;
    return g;
  };
  std::vector<core::GroupSession> list;
  list.push_back(session(0, 10));
  list.push_back(session(2, 11));
  list.push_back(session(1, 12));
  list.push_back(session(2, 13));

  // A slot that is not in the list removes nothing.
  drop_group_sessions(list, 3);
  EXPECT_EQ(list.size(), 4u);

  // Slot 2 takes marks 11 and 13; 10 and 12 remain in their original order.
  drop_group_sessions(list, 2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].rewind_mark, 10u);
  EXPECT_EQ(list[1].rewind_mark, 12u);
}

}  // namespace
}  // namespace qv::groups
