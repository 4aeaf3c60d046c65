#include "groups/found.hpp"

#include <gtest/gtest.h>

#include "core/anchors.hpp"
#include "core/group_control.hpp"
#include "crypto/wauth.hpp"
#include "custody/session_lock.hpp"
#include "custody/unlock.hpp"
#include "groups/group_test_support.hpp"
#include "groups/group_texts.hpp"
#include "groups/own_name.hpp"
#include "groups/poll_tick.hpp"
#include "groups/sync.hpp"
#include "app/events.hpp"

namespace qv::groups {
namespace {

using namespace testing;
using nlohmann::json;

crypto::Array<32> founding_test_group_key(const std::string& admin) {
  return crypto::wauth_public_key(core::group_write_key(qv::testing::test_key(admin), 0, 0));
}

class Found : public GroupsFixture {
 public:
  void SetUp() override {
    GroupsFixture::SetUp();
    open_session(0);
  }
  std::expected<json, std::string> found() { return group_create(state_, sink_, relay()); }

  std::uint32_t counter(std::uint8_t slot) {
    auto s = state_.session->lock();
    return (*s)->account.group_generations[slot];
  }
  std::size_t groups_in_memory() { return state_.group_sessions->lock()->size(); }
  void add_anchor(std::uint8_t slot) {
    auto s = state_.session->lock();
    core::GroupAnchor a(crypto::new_group_wrap_rotation(qv::testing::test_key("w"), 5));
    a.slot_number = slot;
    ASSERT_TRUE(core::upsert_group_anchor((*s)->account, std::move(a)));
  }
};

TEST_F(Found, FoundsTheGroupStoresItAndSaysSo) {
  auto r = found();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, json(0));
  EXPECT_TRUE(r->is_number());
  EXPECT_EQ(fake_.puts().size(), 12u);
  EXPECT_EQ(fake_.stored_slots(), 12u);
  for (const auto& p : fake_.puts()) EXPECT_EQ(p.label, "g0");
  EXPECT_EQ(counter(0), 1u);
  {
    auto groups = state_.group_sessions->lock();
    ASSERT_EQ(groups->size(), 1u);
    EXPECT_TRUE(groups->front().group_secret.has_value());
    EXPECT_EQ(groups->front().admin_contact, core::kContactRefSelf);
  }
  const core::AccountState disk = disk_account();
  ASSERT_EQ(disk.groups.size(), 1u);
  ASSERT_TRUE(disk.admin_group.has_value());
  EXPECT_EQ(disk.admin_group->member_contacts, std::vector<std::uint8_t>{core::kContactRefSelf});
  EXPECT_EQ(disk.group_generations[0], 1u);
  const auto logs = sink_.named(app::event::log);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].payload, "grup kuruldu (yerel indeks 0)");

  // One administered group at a time; no counter moves.
  EXPECT_EQ(found(), std::unexpected(std::string(kOneAdminGroup)));
  EXPECT_EQ(counter(1), 0u);
}

// After a restart the stored group is rebuilt, and a sync against the box
// the founding wrote gives the group its secret back.
TEST_F(Found, AfterARestartTheGroupIsRebuiltAndSyncsItsOwnBox) {
  ASSERT_TRUE(found().has_value());
  crypto::Array<32> key{};
  std::uint64_t epoch = 0;
  {
    auto groups = state_.group_sessions->lock();
    key = groups->front().group_key;
    epoch = groups->front().epoch;
  }
  custody::lock_session(state_);
  *state_.relay_addr->lock() = std::string(kSavedRelay);
  install(disk_account());
  EXPECT_EQ(custody::load_all_groups(state_), 0u);
  {
    auto groups = state_.group_sessions->lock();
    ASSERT_EQ(groups->size(), 1u);
    EXPECT_EQ(groups->front().group_key, key);
    EXPECT_EQ(groups->front().epoch, epoch);
    EXPECT_FALSE(groups->front().group_secret.has_value());
  }
  auto r = group_sync(state_, sink_, relay(), 0);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["status"], "reloaded");
  EXPECT_TRUE(state_.group_sessions->lock()->front().group_secret.has_value());
}

// The founder names itself right after founding: the box goes out and the
// founder's own session takes it like any member's would.
TEST_F(Found, TheFounderNamesItselfRightAfterFounding) {
  ASSERT_TRUE(found().has_value());
  const std::size_t puts = fake_.puts().size();
  auto never_sent = [](crypto::ByteView, std::uint64_t) -> std::expected<void, std::string> {
    ADD_FAILURE() << "an administrator's own name goes into the box, not over a chat";
    return {};
  };
  const std::size_t appends = fake_.appends();
  auto r = detail::group_set_my_name(state_, relay(), never_sent, 0, "Ayşe");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, json(true));
  EXPECT_GT(fake_.puts().size(), puts);
  EXPECT_EQ(fake_.appends(), appends + 1);  // the change notice
  auto groups = state_.group_sessions->lock();
  ASSERT_EQ(groups->size(), 1u);
  ASSERT_TRUE(groups->front().roster.has_value());
  EXPECT_EQ(crypto::roster_member_name(*groups->front().roster, 0), "Ayşe");
}

// The founder's own poll loop may sync the group while a change is being
// published: the sync can read the new box from the relay and apply it to
// the founder's session before the publisher does. The change is then in
// the session already, and the publisher says so as a success.
TEST_F(Found, AChangeASyncAppliedFirstStillCountsAsApplied) {
  ASSERT_TRUE(found().has_value());
  const GroupRelay plain = relay();
  GroupRelay racing = plain;
  std::size_t writes = 0;
  racing.put = [&](const std::string& host, const core::RelayWriteHeader& header,
                   const crypto::Bytes& blob, const std::string& label) {
    auto done = plain.put(host, header, blob, label);
    if (++writes == 12) {
      auto synced = group_sync(state_, sink_, plain, 0);
      if (!synced) {
        ADD_FAILURE() << synced.error();
      } else {
        EXPECT_EQ((*synced)["status"], "updated") << synced->dump();
      }
    }
    return done;
  };
  auto never_sent = [](crypto::ByteView, std::uint64_t) -> std::expected<void, std::string> {
    return std::unexpected(std::string("not over a chat"));
  };
  const std::size_t appends = fake_.appends();
  auto r = detail::group_set_my_name(state_, racing, never_sent, 0, "Ayşe");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, json(true));
  // No change notice: sealed now it would land in the new epoch's inbox,
  // where members holding the box would wait for a change already made.
  EXPECT_EQ(fake_.appends(), appends);
  auto groups = state_.group_sessions->lock();
  ASSERT_TRUE(groups->front().roster.has_value());
  EXPECT_EQ(crypto::roster_member_name(*groups->front().roster, 0), "Ayşe");
}

TEST_F(Found, TakesTheSmallestFreeSlot) {
  add_anchor(0);
  add_anchor(2);
  auto r = found();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, json(1));
}

TEST_F(Found, FourGroupsLeaveNoSlot) {
  for (std::uint8_t s = 0; s < 4; ++s) add_anchor(s);
  EXPECT_EQ(found(), std::unexpected(std::string(kGroupSlotsFull)));
  EXPECT_TRUE(fake_.puts().empty());
}

TEST_F(Found, ASaturatedCounterStaysAndTheFoundingGoesOn) {
  {
    auto s = state_.session->lock();
    (*s)->account.group_generations[0] = 0xFFFFFFFF;
  }
  ASSERT_TRUE(found().has_value());
  EXPECT_EQ(counter(0), 0xFFFFFFFFu);
}

TEST_F(Found, ARefusedWriteLeavesNoGroupAndTheNextFoundingTakesTheNextCounter) {
  struct Case {
    const char* name;
    bool refuse;
    std::string answer;
  };
  const Case cases[] = {{"refused", true, std::string(kFoundRefused)},
                        {"error", false, std::string(kFoundErrorPrefix) + "bağlantı koptu"}};
  std::uint32_t expect_counter = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::size_t before = fake_.puts().size();
    if (k.refuse)
      fake_.refuse_puts = {before + 1};
    else
      fake_.fail_puts = {{before + 1, "bağlantı koptu"}};
    EXPECT_EQ(found(), std::unexpected(k.answer));
    EXPECT_EQ(fake_.puts().size(), before + 2);  // nothing after the second write
    EXPECT_EQ(groups_in_memory(), 0u);
    EXPECT_EQ(counter(0), ++expect_counter);
    auto s = state_.session->lock();
    EXPECT_TRUE((*s)->account.groups.empty());
    EXPECT_FALSE((*s)->account.admin_group.has_value());
  }
  fake_.refuse_puts.clear();
  fake_.fail_puts.clear();
  auto r = found();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, json(0));
  EXPECT_EQ(counter(0), 3u);
  EXPECT_TRUE(disk_account().groups.size() == 1);
}

// Founded again in the same slot, a group never has its predecessor's keys.
TEST_F(Found, FoundedAgainInTheSameSlotTheKeysDiffer) {
  ASSERT_TRUE(found().has_value());
  crypto::Array<32> first{};
  {
    auto groups = state_.group_sessions->lock();
    first = groups->front().group_key;
  }
  // Taken away as a disbanding does (its command is not built yet).
  {
    auto s = state_.session->lock();
    ASSERT_TRUE(core::remove_group_record((*s)->account, 0));
  }
  state_.group_sessions->lock()->clear();
  ASSERT_TRUE(found().has_value());
  auto groups = state_.group_sessions->lock();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ(groups->front().slot_number, 0);
  EXPECT_NE(groups->front().group_key, first);
}

TEST_F(Found, ASessionEndedWhileThePlanWasBuiltStoresNothing) {
  GroupRelay r = relay();
  auto solve = r.solve;
  bool locked = false;
  r.solve = [&, solve](crypto::ByteView d, crypto::View<32> s, crypto::ByteView p) {
    if (!locked) {
      locked = true;
      custody::lock_session(state_);
      open_session(0);
    }
    return solve(d, s, p);
  };
  EXPECT_EQ(group_create(state_, sink_, r), std::unexpected(std::string(kFoundSessionLocked)));
  EXPECT_TRUE(fake_.puts().empty());
  EXPECT_EQ(groups_in_memory(), 0u);
  EXPECT_EQ(counter(0), 0u);  // the new session's counter is its own
}

// A founding whose session is locked during its writes, with another
// account unlocked before it ends that holds a group in the same slot:
// whether a later write is refused or every write goes through, the
// founding takes nothing out of the next session's list and opens nothing
// against its group.
TEST_F(Found, AFoundingAcrossALockLeavesTheNextSessionsGroupInItsSlot) {
  struct Case {
    const char* name;
    bool refuse_later_write;
    std::string answer;
  };
  const Case cases[] = {{"a later write refused", true, std::string(kFoundRefused)},
                        {"every write accepted", false, std::string(kFoundLostFromMemory)}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    custody::lock_session(state_);
    *state_.relay_addr->lock() = std::string(kSavedRelay);
    open_session(0);
    const std::size_t first = fake_.puts().size();
    if (k.refuse_later_write) fake_.refuse_puts = {first + 6};
    const crypto::Array<32> decoy_key = founding_test_group_key("decoy admin");
    GroupRelay r = relay();
    auto put = r.put;
    std::size_t n = 0;
    r.put = [&, put](const std::string& h, const core::RelayWriteHeader& hd,
                     const crypto::Bytes& b, const std::string& l) {
      if (n++ == 4) {
        custody::lock_session(state_);
        *state_.relay_addr->lock() = std::string(kSavedRelay);
        open_session(0);  // the decoy, its own group in slot 0
        state_.group_sessions->lock()->push_back(core::new_group_session(
            0, 3, decoy_key, qv::testing::test_key("decoy root"), 1,
            qv::testing::test_key("decoy account")));
      }
      return put(h, hd, b, l);
    };
    EXPECT_EQ(group_create(state_, sink_, r), std::unexpected(k.answer));
    fake_.refuse_puts.clear();
    auto groups = state_.group_sessions->lock();
    ASSERT_EQ(groups->size(), 1u);
    EXPECT_EQ(groups->front().slot_number, 0);
    EXPECT_EQ(groups->front().group_key, decoy_key);
    EXPECT_EQ(groups->front().epoch, 1u);  // nothing was opened against it
  }
}

TEST_F(Found, AFailedSaveAnswersItsTextAndKeepsTheGroupInMemory) {
  break_the_disk();
  auto r = found();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(groups_in_memory(), 1u);
  EXPECT_TRUE(sink_.named(app::event::log).empty());
}

TEST_F(Found, WithoutARelayOrAnAccount) {
  state_.relay_addr->lock()->reset();
  EXPECT_EQ(found(), std::unexpected(std::string(kSaveRelayFirst)));
  custody::lock_session(state_);
  *state_.relay_addr->lock() = std::string(kSavedRelay);
  EXPECT_EQ(found(), std::unexpected(std::string(kOpenAccountFirst)));
}

}  // namespace
}  // namespace qv::groups
