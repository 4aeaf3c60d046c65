// Invites without a relay: the order of create_invite's refusals, giving an
// invite back by slot and token, cancelling, and the decision commands.
#include "chat/invite.hpp"

#include <gtest/gtest.h>

#include "app/events.hpp"
#include "chat/invite_task.hpp"
#include "chat/invite_test_support.hpp"
#include "core/slots.hpp"
#include "crypto/invite.hpp"
#include "custody/session_lock.hpp"
#include "relay/connection.hpp"

namespace qv::chat {
namespace {

using testing::InviteFixture;
using testing::InviteWorld;
using State = core::ContactSlotState;

TEST(InviteLifetime, IsAtLeastThirtySecondsWithNoUpperBound) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 30}, {1, 30}, {30, 30}, {31, 31}, {180, 180}, {900, 900}, {4294967295u, 4294967295u}};
  for (auto [asked, lifetime] : cases)
    EXPECT_EQ(effective_invite_lifetime(asked), lifetime) << asked;
}

TEST(InviteRoundPause, SpansThirtyFourToFortySixHundredMilliseconds) {
  const std::pair<std::uint16_t, int> cases[] = {
      {0, 3400}, {54, 3400}, {55, 3401}, {32768, 4000}, {65535, 4600}};
  for (auto [r, ms] : cases) EXPECT_EQ(invite_round_pause(r).count(), ms) << r;
}

class CreateInvite : public InviteFixture {};

// Every refusal before the reservation, in the order the checks run: each
// case passes the checks before it and fails its own, and none of them
// reserves a slot, takes a token or leaves an invite behind.
TEST_F(CreateInvite, RefusesInOrderAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(InviteWorld&)> setup;
    std::optional<std::uint8_t> group;
    std::string_view error;
  };
  const auto fill_slots = [](InviteWorld& t, std::size_t n) {
    auto s = t.state().session->lock();
    for (std::size_t i = 0; i < n; ++i)
      core::insert_contact((*s)->account.contacts, core::Contact{});
  };
  const std::vector<Case> cases = {
      {"no tor, no account", [](InviteWorld&) {}, {}, kStartTorFirst},
      {"no tor, account open", [](InviteWorld& t) { t.open_session("r"); }, {}, kStartTorFirst},
      {"no account", [](InviteWorld& t) { t.start_tor_stand_in(); }, {}, kOpenAccountFirst},
      {"no relay anywhere",
       [](InviteWorld& t) {
         t.start_tor_stand_in();
         t.open_session();
       },
       {},
       kSaveRelayFirst},
      {"group without an administrator record",
       [](InviteWorld& t) {
         t.start_tor_stand_in();
         t.open_session();
         t.state().relay_addr->lock()->emplace("r");
       },
       2, kNotGroupAdmin},
      {"another group's administrator",
       [](InviteWorld& t) {
         t.start_tor_stand_in();
         t.open_session();
         t.state().relay_addr->lock()->emplace("r");
         core::AdminGroupRecord rec;
         rec.slot_number = 1;
         (*t.state().session->lock())->account.admin_group.emplace(std::move(rec));
       },
       2, kNotGroupAdmin},
      {"24 contacts",
       [&](InviteWorld& t) {
         t.start_tor_stand_in();
         t.open_session();
         t.state().relay_addr->lock()->emplace("r");
         fill_slots(t, 24);
       },
       {},
       kContactsFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InviteWorld t;
    c.setup(t);
    const std::size_t active_before = [&] {
      auto s = t.state().session->lock();
      std::size_t n = 0;
      if (s->has_value())
        for (const auto& slot : (*s)->account.contacts) n += slot.active() ? 1 : 0;
      return n;
    }();
    const auto r = t.create(180, c.group);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(t.state().invite_token_counter->load(), 1u);  // no token taken
    EXPECT_FALSE(t.open_invite().has_value());
    EXPECT_TRUE(t.started().empty());
    EXPECT_TRUE(t.app_.sink.events().empty());
    if (t.state().session->lock()->has_value()) {
      EXPECT_EQ(t.pending_slots(), 0u);
      auto s = t.state().session->lock();
      std::size_t active = 0;
      for (const auto& slot : (*s)->account.contacts) active += slot.active() ? 1 : 0;
      EXPECT_EQ(active, active_before);
    }
  }
}

TEST_F(CreateInvite, ASecondInviteIsRefusedWhileTheFirstIsPending) {
  start_tor_stand_in();
  open_session();
  state().relay_addr->lock()->emplace("r");
  {
    auto s = state().session->lock();
    ASSERT_EQ(core::reserve_contact_slot((*s)->account.contacts, crypto::new_invite_secrets()), 0u);
  }
  state().pending_invite->lock()->emplace(app::PendingInvite{0, 41});
  const auto r = create(180);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kInviteAlreadyOpen);
  EXPECT_EQ(open_invite()->token, 41u);
  EXPECT_EQ(slot_state(0), State::Pending);
  EXPECT_EQ(state().invite_token_counter->load(), 1u);
}

// The relay write fails (no SOCKS port: tor has not reported one): the
// reservation is given back, so the slot is Empty, the secrets are gone
// and no invite is left; the token stays taken. A stale entry left by an
// ended session is no obstacle.
TEST_F(CreateInvite, AFailedWriteGivesTheSlotBack) {
  start_tor_stand_in();
  open_session();
  state().relay_addr->lock()->emplace("r");
  relay::socks_port.store(0);
  state().pending_invite->lock()->emplace(app::PendingInvite{5, 99});  // slot 5 is Empty
  const auto r = create(180);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), relay::kTorNotReady);
  EXPECT_FALSE(open_invite().has_value());
  EXPECT_EQ(pending_slots(), 0u);
  EXPECT_EQ(state().invite_token_counter->load(), 2u);
  EXPECT_TRUE(started().empty());
  EXPECT_TRUE(app_.sink.named(app::event::log).empty());
}

// The account of the first check is the one that must get the invite: a
// lock and another unlock (perhaps of the decoy) before the reservation
// answers as a closed account and leaves the new session untouched.
TEST_F(CreateInvite, AnAccountLockedAndOpenedAgainMeanwhileGetsNoInvite) {
  start_tor_stand_in();
  open_session("r", 7);
  state().relay_addr->lock()->emplace("r");
  hooks_.unix_now = [this] {
    custody::lock_session(state());
    open_session("r", 8);
    return unix_now_;
  };
  const auto r = create(180);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kAccountClosed);
  EXPECT_FALSE(open_invite().has_value());
  EXPECT_EQ(pending_slots(), 0u);
  EXPECT_TRUE(started().empty());
}

class ReleaseInvite : public InviteFixture {
 protected:
  void SetUp() override {
    open_session();
    auto s = state().session->lock();
    ASSERT_EQ(core::reserve_contact_slot((*s)->account.contacts, crypto::new_invite_secrets()), 0u);
  }
};

// An old task's late release (token 1) must not free the invite that now
// holds the same slot (token 2).
TEST_F(ReleaseInvite, AStaleTokenLeavesTheCurrentInviteAlone) {
  state().pending_invite->lock()->emplace(app::PendingInvite{0, 2});
  release_pending_invite(state(), 0, 1);
  release_pending_invite(state(), 1, 2);
  ASSERT_TRUE(open_invite().has_value());
  EXPECT_EQ(open_invite()->token, 2u);
  EXPECT_EQ(slot_state(0), State::Pending);

  release_pending_invite(state(), 0, 2);
  EXPECT_FALSE(open_invite().has_value());
  EXPECT_EQ(slot_state(0), State::Empty);
}

TEST_F(ReleaseInvite, CancelAnswersWhetherAnInviteWasOpen) {
  EXPECT_EQ(cancel_invite(state()).value(), false);
  EXPECT_EQ(slot_state(0), State::Pending);  // not ours to free

  state().pending_invite->lock()->emplace(app::PendingInvite{0, 1});
  EXPECT_EQ(cancel_invite(state()).value(), true);
  EXPECT_EQ(slot_state(0), State::Empty);
  EXPECT_FALSE(open_invite().has_value());
  EXPECT_EQ(cancel_invite(state()).value(), false);
}

// After a lock and a new unlock the invite's Pending slot is gone; the
// entry is still there. Cancelling clears it and touches no slot of the
// account now open.
TEST_F(ReleaseInvite, CancellingAnInviteOfAnEndedSessionChangesNoSlot) {
  state().pending_invite->lock()->emplace(app::PendingInvite{0, 1});
  close_session();
  open_session("", 9);
  {
    auto s = state().session->lock();
    core::insert_contact((*s)->account.contacts, core::Contact{});
  }
  EXPECT_EQ(cancel_invite(state()).value(), true);
  EXPECT_FALSE(open_invite().has_value());
  EXPECT_EQ(slot_state(0), State::Active);
}

class PairDecision : public InviteFixture {};

TEST_F(PairDecision, NeedsAWaitingRequestAndTheLastWordWins) {
  EXPECT_EQ(pair_request_pending(state()).value(), nullptr);
  for (auto* decide : {&pair_approve, &pair_reject}) {
    const auto r = decide(state());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kNoPairRequest);
    EXPECT_EQ(*state().pair_decision->lock(), app::kPairUndecided);
  }

  state().pending_pair->lock()->emplace(app::PendingPairRequest{3, {0x11}});
  EXPECT_EQ(pair_request_pending(state()).value(), 3);
  EXPECT_EQ(pair_approve(state()).value(), nullptr);
  EXPECT_EQ(*state().pair_decision->lock(), app::kPairApprove);
  EXPECT_EQ(pair_reject(state()).value(), nullptr);
  EXPECT_EQ(*state().pair_decision->lock(), app::kPairReject);
  EXPECT_EQ(pair_approve(state()).value(), nullptr);
  EXPECT_EQ(*state().pair_decision->lock(), app::kPairApprove);
  // The decision commands leave the request where it is: the task empties it.
  EXPECT_EQ(pair_request_pending(state()).value(), 3);
}

}  // namespace
}  // namespace qv::chat
