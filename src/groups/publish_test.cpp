#include "groups/publish.hpp"

#include <gtest/gtest.h>

#include "core/anchors.hpp"
#include "crypto/groupkeys.hpp"
#include "crypto/rotation.hpp"
#include "custody/session_lock.hpp"
#include "groups/group_test_support.hpp"
#include "groups/group_texts.hpp"

namespace qv::groups {
namespace {

using namespace testing;

class Publish : public AdminPublishFixture {};

TEST_F(Publish, AllPartsAcceptedAppliesStoresAndNotifiesTheMembers) {
  core::GroupPublishPlan plan = next_plan();
  ASSERT_EQ(plan.writes.size(), 12u);
  auto r = publish_group_box(state_, relay(), std::move(plan));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(fake_.puts().size(), 12u);
  for (const auto& p : fake_.puts()) {
    EXPECT_EQ(p.label, "g1");
    EXPECT_EQ(p.host, kSavedRelay);
  }
  EXPECT_EQ(own_epoch(), 2u);
  EXPECT_FALSE(pending_slot());
  {
    auto s = state_.session->lock();
    ASSERT_TRUE((*s)->account.admin_group.has_value());
    EXPECT_EQ((*s)->account.admin_group->wrap_index, 2u);
    ASSERT_EQ((*s)->account.groups.size(), 1u);
    EXPECT_EQ((*s)->account.groups[0].epoch(), 2u);
  }
  // The notice went to the inbox the members still read, as a message of
  // kind 6 from member 0 under the administrator's next counter.
  ASSERT_EQ(fake_.inbox_size(old_inbox_), 1u);
  EXPECT_EQ(fake_.appends(), 1u);
  // The vault holds the new record.
  const core::AccountState disk = disk_account();
  ASSERT_TRUE(disk.admin_group.has_value());
  EXPECT_EQ(disk.admin_group->wrap_index, 2u);
}

struct WriteCase {
  const char* name;
  std::set<std::size_t> refuse;
  std::size_t keep_writes;  // 0: the whole plan
  std::size_t puts;
  bool kept;  // else applied
  bool partial;
  std::string_view why;
};

class PublishWrites : public Publish, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(PublishWrites, ThreePartsDecide) {
  const WriteCase& k = GetParam();
  fake_.refuse_puts = k.refuse;
  core::GroupPublishPlan plan = next_plan();
  if (k.keep_writes) plan.writes.resize(k.keep_writes);
  std::vector<crypto::SealedReplica> sent;
  for (const auto& w : plan.writes) sent.push_back(w.part);

  auto r = publish_group_box(state_, relay(), std::move(plan));
  EXPECT_EQ(fake_.puts().size(), k.puts);
  if (k.kept) {
    EXPECT_EQ(r, std::unexpected(publish_kept_text(k.why)));
  } else if (k.partial) {
    EXPECT_EQ(r, std::unexpected(publish_partial_text(k.why)));
  } else {
    EXPECT_TRUE(r.has_value());
  }
  const bool applied = !k.kept;
  EXPECT_EQ(own_epoch(), applied ? 2u : 1u);
  EXPECT_EQ(has_admin_record(), applied);
  EXPECT_EQ(fake_.inbox_size(old_inbox_), applied ? 1u : 0u);
  auto pending = state_.pending_publish->lock();
  if (applied) {
    EXPECT_FALSE(pending->has_value());
  } else {
    // The very same writes are kept for the retry.
    ASSERT_TRUE(pending->has_value());
    EXPECT_EQ((*pending)->slot_number, 1);
    ASSERT_TRUE((*pending)->plan.has_value());
    ASSERT_EQ((*pending)->plan->writes.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
      EXPECT_EQ((*pending)->plan->writes[i].part, sent[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PublishWrites,
    ::testing::Values(WriteCase{"ThirdRefused", {2}, 0, 3, true, false, kPartRefused},
                      WriteCase{"FourthRefused", {3}, 0, 4, false, true, kPartRefused},
                      WriteCase{"TwoPartPlan", {}, 2, 2, true, false, kPartsMissing},
                      WriteCase{"OnePartPlan", {}, 1, 1, true, false, kPartsMissing},
                      WriteCase{"ExactlyThree", {}, 3, 3, false, false, ""}),
    [](const ::testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

TEST_F(Publish, AFailingPublishReplacesAnotherGroupsPendingPlan) {
  *state_.pending_publish->lock() = app::PendingPublish{.slot_number = 0, .plan = std::nullopt};
  fake_.refuse_puts = {0};
  EXPECT_FALSE(publish_group_box(state_, relay(), next_plan()).has_value());
  EXPECT_EQ(pending_slot(), 1);
}

// A plan kept from a failure must not survive a later successful publish of
// the same group: a retry would send the older roster and roll the
// administrator's record back.
TEST_F(Publish, ASuccessfulPublishDropsTheOlderPendingPlanOfItsGroup) {
  fake_.refuse_puts = {1};
  EXPECT_FALSE(publish_group_box(state_, relay(), next_plan("b")).has_value());
  EXPECT_EQ(pending_slot(), 1);
  fake_.refuse_puts.clear();
  (void)publish_group_box(state_, relay(), next_plan("c"));
  EXPECT_FALSE(pending_slot());
  {
    auto s = state_.session->lock();
    ASSERT_TRUE((*s)->account.admin_group.has_value());
    EXPECT_EQ((*s)->account.admin_group->wrap_index, 3u);
  }
}

TEST_F(Publish, WithoutARelayNothingIsWrittenAndTheChangeIsKept) {
  state_.relay_addr->lock()->reset();
  EXPECT_EQ(publish_group_box(state_, relay(), next_plan()),
            std::unexpected(std::string(kRelayNotSet)));
  EXPECT_TRUE(fake_.puts().empty());
  EXPECT_EQ(pending_slot(), 1);
}

TEST_F(Publish, AJobThatGaveNoValueEndsThePublishWithNothingKept) {
  GroupRelay r = relay();
  auto put = r.put;
  r.put = [put](const std::string& h, const core::RelayWriteHeader& hd, const crypto::Bytes& b,
                const std::string& l) -> Waited<RelayResult<bool>> {
    (void)put(h, hd, b, l);
    return std::unexpected(app::JobFailure{"arka plan işi iptal edildi"});
  };
  EXPECT_EQ(publish_group_box(state_, r, next_plan()),
            std::unexpected(std::string("arka plan işi iptal edildi")));
  EXPECT_FALSE(pending_slot());
  EXPECT_EQ(own_epoch(), 1u);
}

TEST_F(Publish, ALockAfterTheWritesStoresNothingInTheNextSession) {
  GroupRelay r = relay();
  auto put = r.put;
  std::size_t n = 0;
  r.put = [&, put](const std::string& h, const core::RelayWriteHeader& hd, const crypto::Bytes& b,
                   const std::string& l) {
    auto out = put(h, hd, b, l);
    if (++n == 12) {
      custody::lock_session(state_);
      // The next unlock, of another account (one of the same account takes
      // the change).
      install(custody::testing::account_named("bbbb.onion", 2));
    }
    return out;
  };
  EXPECT_EQ(publish_group_box(state_, r, next_plan()),
            std::unexpected(std::string(kOwnSessionNotUpdated)));
  EXPECT_FALSE(has_admin_record());
  EXPECT_EQ(fake_.inbox_size(old_inbox_), 0u);
  auto s = state_.session->lock();
  EXPECT_TRUE((*s)->account.groups.empty());
}

// An own session whose wrap seed is already past the box's epoch cannot
// reach the box with its key chain: the box was published but not taken,
// and the administrator is told to sync, not that all went well.
TEST_F(Publish, AnOwnSessionWhoseChainIsPastTheBoxIsNotUpdated) {
  {
    auto groups = state_.group_sessions->lock();
    ASSERT_TRUE(crypto::advance_onion_rotation(groups->front().wrap_seed, 5));
  }
  EXPECT_EQ(publish_group_box(state_, relay(), next_plan()),
            std::unexpected(std::string(kOwnSessionNotUpdated)));
  EXPECT_EQ(own_epoch(), 1u);
  EXPECT_TRUE(has_admin_record());  // the published change's record is stored
}

// The notice's counter must reach the vault before the notice leaves.
TEST_F(Publish, AFailedSaveSendsNoNotice) {
  break_the_disk();
  auto r = publish_group_box(state_, relay(), next_plan());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error(), kOwnSessionNotUpdated);
  EXPECT_EQ(fake_.appends(), 0u);
  EXPECT_EQ(fake_.inbox_size(old_inbox_), 0u);
}

}  // namespace
}  // namespace qv::groups
