/*
 * Exercises group_sync against a fake relay. The Sync cases cover a member's outcomes (updated,
 * current, reloaded, quarantined, removed, fork), the address-by-address fallback and the early
 * failures. The Refresh cases cover the administrator's box renewal that runs first. Each case
 * publishes boxes through a GroupWorld and copies the written parts onto the fake relay with
 * put_plan. It then checks the JSON answer, the stored account, the events raised and the relay's
 * call counts.
 */
#include "groups/sync.hpp"

#include <gtest/gtest.h>

#include "app/events.hpp"
#include "core/anchors.hpp"
#include "core/box_period.hpp"
#include "crypto/address.hpp"
#include "custody/session_lock.hpp"
#include "groups/group_test_support.hpp"
#include "groups/group_texts.hpp"

namespace qv::groups {
namespace {

using namespace testing;
using nlohmann::json;

// Puts every write of the world's last plan on the fake relay.
void put_plan(FakeGroupRelay& relay, const GroupWorld& world) {
  // Each part is stored at the address derived from its header's slot and write key.
  for (const core::BoxWrite& w : world.last_plan->writes)
    relay.store(crypto::effective_slot(w.header.slot, w.header.write_key), w.part);
}

// The user is member 1 of a version-1 group in slot 1, joined at epoch 2.
class Sync : public GroupsFixture {
 public:
  // Epoch 2 adds "b" and "c". The user's group session is built from that state and its anchor
  // stored in the account, so the list and the account agree before each case.
  void SetUp() override {
    GroupsFixture::SetUp();
    now_ = world_.now;
    world_.publish_first();
    world_.publish_next({"b", "c"});
    open_session(0);
    core::GroupSession me = joined_member(world_, 1);
    {
      auto s = state_.session->lock();
      ASSERT_TRUE(core::upsert_group_anchor((*s)->account, core::group_anchor_from_session(me)));
    }
    state_.group_sessions->lock()->push_back(std::move(me));
  }
  std::expected<json, std::string> sync(std::uint8_t index = 1) {
    return group_sync(state_, sink_, relay(), index);
  }
  // The fixture holds a single group session, so the front one is the user's.
  std::uint64_t my_epoch() { return state_.group_sessions->lock()->front().epoch; }

  GroupWorld world_{1, 1};
};

// Epoch 3 adds "d", so the count goes from three members to four. The second sync finds that box
// already held, answers current, and still reads another 64 addresses, making 128.
TEST_F(Sync, ANewerBoxIsAppliedAndStoredAndEverySyncReadsSixtyFourAddresses) {
  world_.publish_next({"d"});
  put_plan(fake_, world_);
  auto r = sync();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, json({{"status", "updated"}, {"epoch", 3}, {"members", 4}}));
  EXPECT_EQ(fake_.batch_addresses(), 64u);
  EXPECT_EQ(my_epoch(), 3u);
  {
    auto s = state_.session->lock();
    EXPECT_EQ((*s)->account.groups.front().epoch(), 3u);
  }
  r = sync();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, json({{"status", "current"}}));
  EXPECT_EQ(fake_.batch_addresses(), 128u);
}

// Nothing was put on the relay, yet the sync still reads the full 64 addresses.
TEST_F(Sync, WithNothingPublishedTheAnswerIsNotPublished) {
  EXPECT_EQ(sync(), json({{"status", "notPublished"}}));
  EXPECT_EQ(fake_.batch_addresses(), 64u);
}

// Dropping the secret makes the held epoch-2 box unlock again, which is reported as reloaded with
// that epoch's three members.
TEST_F(Sync, AMissingSecretComesBackAsReloaded) {
  put_plan(fake_, world_);  // the epoch-2 box the user already holds
  state_.group_sessions->lock()->front().group_secret.reset();
  EXPECT_EQ(sync(), json({{"status", "reloaded"}, {"epoch", 2}, {"members", 3}}));
}

// The epoch-3 box leaves member 1 out without an eviction wrap. The sync reports that epoch but
// keeps the user's epoch 2 and secret.
TEST_F(Sync, ABoxWithoutMyWrapIsQuarantinedAndKeepsTheFirstEpoch) {
  world_.publish_next({}, {1}, false);  // epoch 3 leaves the user out, no eviction wrap
  put_plan(fake_, world_);
  EXPECT_EQ(sync(), json({{"status", "quarantined"}, {"epoch", 3}}));
  EXPECT_EQ(my_epoch(), 2u);
  EXPECT_TRUE(state_.group_sessions->lock()->front().group_secret.has_value());
}

// With an eviction wrap the group leaves both the session list and the account, and exactly one
// error event carries kRemovedFromGroup.
TEST_F(Sync, AnEvictionRemovesTheGroupAndSaysSo) {
  world_.publish_next({}, {1}, true);
  put_plan(fake_, world_);
  EXPECT_EQ(sync(), json({{"status", "removed"}}));
  EXPECT_TRUE(state_.group_sessions->lock()->empty());
  {
    auto s = state_.session->lock();
    EXPECT_TRUE((*s)->account.groups.empty());
  }
  const auto errors = sink_.named(app::event::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, kRemovedFromGroup);
}

// An admin record for slot 1 keeps the eviction from being applied, so the account still holds its
// one group.
TEST_F(Sync, TheAdministeredSlotAgainstAnEvictionBoxIsNotPublished) {
  world_.publish_next({}, {1}, true);
  put_plan(fake_, world_);
  {
    auto s = state_.session->lock();
    core::AdminGroupRecord record;
    record.slot_number = 1;
    (*s)->account.admin_group = std::move(record);
  }
  EXPECT_EQ(sync(), json({{"status", "notPublished"}}));
  auto s = state_.session->lock();
  EXPECT_EQ((*s)->account.groups.size(), 1u);  // nothing removed
}

// Flipping one bit of the held chain value makes the newer box fail to chain, which ends the
// search as a fork with the epoch unchanged.
TEST_F(Sync, ABrokenChainStopsTheSearchAsAFork) {
  world_.publish_next({"d"});
  put_plan(fake_, world_);
  state_.group_sessions->lock()->front().chain_value ^= 1;
  EXPECT_EQ(sync(), json({{"status", "fork"}}));
  EXPECT_EQ(my_epoch(), 2u);
}

// With batch reads failing, each of the 64 addresses is read on its own and the box still applies.
TEST_F(Sync, AFailedBatchIsReadAddressByAddress) {
  world_.publish_next({"d"});
  put_plan(fake_, world_);
  fake_.batch_fails = true;
  EXPECT_EQ(sync(), json({{"status", "updated"}, {"epoch", 3}, {"members", 4}}));
  EXPECT_EQ(fake_.single_gets(), 64u);
}

// The order matters. Slot 4 has no group; with the session gone the group is still found but step
// 4 fails; with no relay address the first check fails before anything else.
TEST_F(Sync, UnknownSlotsAndLockedSessions) {
  EXPECT_EQ(sync(4), std::unexpected(std::string(kGroupNotFound)));
  state_.session->lock()->reset();
  EXPECT_EQ(sync(), std::unexpected(std::string(kSyncSessionLocked)));
  state_.relay_addr->lock()->reset();
  EXPECT_EQ(sync(), std::unexpected(std::string(kSaveRelayFirst)));
}

// The administrator's refresh: the user administers a version-1 group in
// slot 1 whose record was built in period m.
class Refresh : public GroupsFixture, public ::testing::WithParamInterface<int> {
 public:
  // The admin's own group session unlocks the first box. The stored record is a copy without its
  // control secret, dated GetParam() periods back, and the slot's generation is set so control
  // keys can be derived.
  void SetUp() override {
    GroupsFixture::SetUp();
    now_ = world_.now;
    world_.publish_first();
    open_session(0);
    core::GroupSession own = core::new_admin_group_session(
        world_.slot, world_.admin_account, world_.generation,
        qv::testing::test_key("admin wrap root"), 1,
        core::ControlHeader{
            1, core::control_keys_v1(world_.admin_account, world_.slot, world_.generation)
                   .control_secret.clone()});
    const core::PendingBoxParts first = core::pending_publish_parts(*world_.last_plan);
    const auto views = qv::testing::part_views(first.parts);
    ASSERT_EQ(core::apply_group_control_box(own, first.period, first.epoch, views).outcome,
              core::BoxOutcome::Unlocked);
    state_.group_sessions->lock()->push_back(std::move(own));
    auto s = state_.session->lock();
    core::AdminGroupRecord& r = world_.last_plan->record;
    core::AdminGroupRecord copy = core::clone_admin_group_record(r);
    copy.ctrl_secret.reset();  // these cases store it without its control secret
    copy.box_period = core::box_period(now_) - GetParam();
    (*s)->account.admin_group = std::move(copy);
    (*s)->account.group_generations[world_.slot] = world_.generation;
  }
  // The stored record's period moves only when a refresh is stored.
  std::uint64_t stored_period() {
    auto s = state_.session->lock();
    return (*s)->account.admin_group->box_period;
  }
  GroupWorld world_{1, 1};
};

// Expected writes are none for the current period, three for one period behind and six for two;
// five periods behind also gives six. Every put carries the g1 label, the record ends at the
// current period, and one log event appears only when something was written.
TEST_P(Refresh, WritesTheMissingPeriods) {
  const int behind = GetParam();
  const std::size_t writes = behind == 0 ? 0 : behind == 1 ? 3 : 6;
  auto r = group_sync(state_, sink_, relay(), 1);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(fake_.puts().size(), writes);
  for (const auto& p : fake_.puts()) EXPECT_EQ(p.label, "g1");
  EXPECT_EQ(stored_period(), core::box_period(now_));
  EXPECT_EQ(sink_.named(app::event::log).size(), writes ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(PeriodsBehind, Refresh, ::testing::Values(0, 1, 2, 5));

class RefreshRefused : public Refresh {};

// Refusing the second put stops the refresh after two puts and leaves the record two periods
// behind. It raises one error whose text repeats the prefix, because the refusal reason starts
// with it too.
TEST_P(RefreshRefused, KeepsTheRecordAndWarns) {
  fake_.refuse_puts = {1};
  ASSERT_TRUE(group_sync(state_, sink_, relay(), 1).has_value());
  EXPECT_EQ(fake_.puts().size(), 2u);
  EXPECT_EQ(stored_period(), core::box_period(now_) - 2);
  const auto errors = sink_.named(app::event::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload,
            "kutu tazelenemedi — kutu tazelenemedi — grup erişimi bu pencerede yenilenmedi");
}

INSTANTIATE_TEST_SUITE_P(TwoPeriodsBehind, RefreshRefused, ::testing::Values(2));

}  // namespace
}  // namespace qv::groups
