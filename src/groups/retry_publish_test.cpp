#include "groups/retry_publish.hpp"

#include <gtest/gtest.h>

#include "groups/group_test_support.hpp"
#include "groups/group_texts.hpp"
#include "groups/publish.hpp"

namespace qv::groups {
namespace {

using namespace testing;
using nlohmann::json;

class RetryPublish : public AdminPublishFixture {
 public:
  // A plan of the next roster kept as a failed publish would keep it.
  void keep(core::GroupPublishPlan plan, std::uint8_t slot = 1) {
    *state_.pending_publish->lock() = app::PendingPublish{
        .slot_number = slot, .plan = std::move(plan), .session = state_.session_generation->load()};
  }
  std::uint64_t record_epoch() {
    auto s = state_.session->lock();
    return (*s)->account.admin_group ? (*s)->account.admin_group->wrap_index : 0;
  }
};

struct RetryCase {
  const char* name;
  bool pending;  // a plan of slot 1 is kept
  std::set<std::size_t> refuse;
  std::map<std::size_t, std::string> fail;
  std::expected<json, std::string> answer;
  bool applied;
  bool still_pending;
};

class RetryTable : public RetryPublish, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryTable, TheAnswerFollowsThePublish) {
  const RetryCase& k = GetParam();
  if (k.pending) keep(next_plan());
  fake_.refuse_puts = k.refuse;
  fake_.fail_puts = k.fail;
  EXPECT_EQ(group_retry_publish(state_, relay(), 1), k.answer);
  EXPECT_EQ(own_epoch(), k.applied ? 2u : 1u);
  EXPECT_EQ(record_epoch(), k.applied ? 2u : 0u);
  EXPECT_EQ(pending_slot(), k.still_pending ? std::optional<std::uint8_t>(1) : std::nullopt);
  if (!k.pending) {
    EXPECT_TRUE(fake_.puts().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RetryTable,
    ::testing::Values(RetryCase{"NothingPending", false, {}, {}, json(false), false, false},
                      RetryCase{"AllAccepted", true, {}, {}, json(true), true, false},
                      RetryCase{"TwoAccepted",
                                true,
                                {2},
                                {},
                                std::unexpected(publish_kept_text(kPartRefused)),
                                false,
                                true},
                      RetryCase{"ALaterPartFails",
                                true,
                                {},
                                {{5, "bağlantı koptu"}},
                                std::unexpected(publish_partial_text("bağlantı koptu")),
                                true,
                                false}),
    [](const ::testing::TestParamInfo<RetryCase>& i) { return std::string(i.param.name); });

TEST_F(RetryPublish, APlanOfAnotherSlotStaysAndIsNotSent) {
  keep(next_plan(), 2);
  EXPECT_EQ(group_retry_publish(state_, relay(), 1), json(false));
  EXPECT_EQ(pending_slot(), 2);
  EXPECT_TRUE(fake_.puts().empty());
}

// A plan the record has moved past would roll the group back: dropped
// unsent.
TEST_F(RetryPublish, APlanNoNewerThanTheRecordIsDropped) {
  core::GroupPublishPlan older = next_plan("b");
  (void)publish_group_box(state_, relay(), next_plan("c"));
  ASSERT_EQ(record_epoch(), 3u);
  const std::size_t puts = fake_.puts().size();
  keep(std::move(older));
  EXPECT_EQ(group_retry_publish(state_, relay(), 1), json(false));
  EXPECT_FALSE(pending_slot());
  EXPECT_EQ(fake_.puts().size(), puts);
  EXPECT_EQ(record_epoch(), 3u);
}

// A plan belongs to the account it was made in: one whose publish failed
// while the session was locked is not kept for the next unlock, and one
// kept from another session is not sent in this one.
TEST_F(RetryPublish, APlanOfAnotherSessionIsNeitherKeptNorSent) {
  fake_.refuse_puts = {0, 1, 2};
  GroupRelay locking = relay();
  const auto put = locking.put;
  locking.put = [&](const std::string& host, const core::RelayWriteHeader& header,
                    const crypto::Bytes& blob, const std::string& label) {
    state_.session_generation->fetch_add(1);  // the session ended meanwhile
    return put(host, header, blob, label);
  };
  EXPECT_FALSE(publish_group_box(state_, locking, next_plan()).has_value());
  EXPECT_FALSE(pending_slot());

  keep(next_plan());
  state_.session_generation->fetch_add(1);  // another session opened
  fake_.refuse_puts.clear();
  const std::size_t puts = fake_.puts().size();
  EXPECT_EQ(group_retry_publish(state_, relay(), 1), json(false));
  EXPECT_FALSE(pending_slot());
  EXPECT_EQ(fake_.puts().size(), puts);
  EXPECT_EQ(record_epoch(), 0u);
}

}  // namespace
}  // namespace qv::groups
