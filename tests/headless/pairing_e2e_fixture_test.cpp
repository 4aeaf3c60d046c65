// Two whole instances become contacts through one relay: each starts tor
// through its own start_tor (the fake tor, a scripted control port, the
// proxy as SOCKS port), opens an account, and the pairing runs through the
// relay with its proof of work. The worlds are cheap (pairing_world.hpp),
// except in the one pairing that keeps the production work: the vault's
// real Argon2id and the relay's real proof of work. And a cheap instance
// meets a relay that demands the production work: its write is refused.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chat/decoy_contacts.hpp"
#include "chat/invite.hpp"
#include "chat/invite_task.hpp"
#include "chat/open_chat.hpp"
#include "chat/pairing_complete.hpp"
#include "tests/headless/pairing_world.hpp"

namespace qv::testing {
namespace {

using Json = nlohmann::json;
using Answer = HeadlessInstance::Answer;
using namespace std::chrono_literals;

TEST(PairingWorld, BothInstancesBringTorUpThroughTheirControlPortsAndOpenAccounts) {
  PairingWorld world;
  auto a = world.instance("a");
  auto b = world.instance("b");

  for (WorldInstance* x : {a.get(), b.get()}) {
    EXPECT_EQ(x->host().call("open_contact", {{"index", 0}}),
              Answer(std::unexpected(std::string(chat::kChatNeedsTor))));
    ASSERT_NO_FATAL_FAILURE(x->start_tor());
    const auto lines = logs(*x);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("tor hazır ✓")) << lines.back();
    // The bring-up authenticated with the cookie its tor wrote and learnt
    // the SOCKS port from the control port.
    const auto commands = x->control_commands();
    ASSERT_GE(commands.size(), 4u);
    EXPECT_TRUE(commands[0].starts_with("AUTHCHALLENGE SAFECOOKIE ")) << commands[0];
    EXPECT_TRUE(commands[1].starts_with("AUTHENTICATE ")) << commands[1];
    EXPECT_EQ(commands.back(), "GETINFO net/listeners/socks");
  }
  ASSERT_NO_FATAL_FAILURE(open_accounts({a.get(), b.get()}));
  for (WorldInstance* x : {a.get(), b.get()}) {
    // Past tor and the account: an account with no contact has none to open.
    EXPECT_EQ(x->host().call("open_contact", {{"index", 0}}),
              Answer(std::unexpected(std::string(chat::kNoContact))));
  }
  // Nothing has reached the relay yet.
  EXPECT_TRUE(world.relay().requests().empty());
  end_cleanly({a.get(), b.get()});
}

// The one pairing of whole instances with the production work: both vaults
// made and opened with the real Argon2id parameters, both writes paid with
// the real proof of work, which the relay demands. Every other pairing
// here, and every other world of whole instances, is cheap.
TEST(PairingE2E, TwoInstancesPairAndBothVaultsHoldTheContactAfterARestart) {
  PairingWorld world(WorldWork::production);
  auto a = world.instance("a");
  auto b = world.instance("b");
  ASSERT_NO_FATAL_FAILURE(bring_up({a.get(), b.get()}, /*unlock=*/false));

  const Paired paired = pair(*a, *b);
  ASSERT_FALSE(paired.invited.link.empty());
  const Invited& invited = paired.invited;
  EXPECT_EQ(invited.request["index"], 0);
  std::printf(
      "[ pairing ] create_invite to both paired: %.1f s (create_invite %.1f s, accept_invite to "
      "the request %.1f s)\n",
      paired.secs, invited.create_secs, invited.answer_secs);
  EXPECT_EQ(a->host().call("pair_request_pending"), Answer(Json(nullptr)));

  // Each side's contact is the identity the other put on the relay.
  const auto a_ik = world.bundle_identity(invited.link);
  const auto b_ik = world.answer_identity(invited.link, 0);
  ASSERT_TRUE(a_ik && b_ik);

  for (WorldInstance* x : {a.get(), b.get()}) ASSERT_NO_FATAL_FAILURE(x->restart());
  ASSERT_NO_FATAL_FAILURE(bring_up({a.get(), b.get()}, /*unlock=*/true));
  for (auto [x, peer] : {std::pair{a.get(), *b_ik}, std::pair{b.get(), *a_ik}}) {
    EXPECT_EQ(x->host().call("open_contact", {{"index", 0}}), Answer(Json(nullptr))) << x->name();
    const Json resumed = x->host().wait_event("qv-resumed");
    EXPECT_EQ(resumed["index"], 0) << x->name();
    EXPECT_EQ(resumed["fp"], PairingWorld::fingerprint(peer)) << x->name();
  }
  end_cleanly({a.get(), b.get()});
}

TEST(PairingE2E, ARejectedRequestLeavesTheInviterWithoutTheContact) {
  PairingWorld world;
  auto a = world.instance("a");
  auto b = world.instance("b");
  ASSERT_NO_FATAL_FAILURE(bring_up({a.get(), b.get()}, /*unlock=*/false));

  const Invited invited = invite_and_accept(*a, *b);
  ASSERT_FALSE(invited.link.empty());
  EXPECT_EQ(a->host().call("pair_reject"), Answer(Json(nullptr)));
  EXPECT_EQ(a->host().wait_event("qv-error", kRoundsLimit), Json(chat::kPairRejectedNotice));
  EXPECT_EQ(a->host().call("pair_request_pending"), Answer(Json(nullptr)));
  EXPECT_TRUE(a->host().events_named("qv-paired").empty());
  EXPECT_EQ(a->host().call("open_contact", {{"index", invited.request["index"]}}),
            Answer(std::unexpected(std::string(chat::kNoContact))));
  // The invitee never waits for the decision: it has paired on its side.
  EXPECT_EQ(b->host().wait_event("qv-paired", kRoundsLimit)["role"], chat::kRoleInvitee);
  end_cleanly({a.get(), b.get()});
}

// A lock while A waits for its decision ends the invite, and nothing of it
// reaches the next session: here the decoy account's, which must not learn
// that the real one was pairing.
TEST(PairingE2E, ALockDuringTheDecisionLeavesNothingForTheNextSession) {
  PairingWorld world;
  auto a = world.instance("a");
  auto b = world.instance("b");
  ASSERT_NO_FATAL_FAILURE(bring_up({a.get(), b.get()}, /*unlock=*/false));

  const Invited invited = invite_and_accept(*a, *b);
  ASSERT_FALSE(invited.link.empty());
  a->lock();
  Json opened;
  ASSERT_NO_FATAL_FAILURE(a->expect_opened(a->send_unlock("parola-a-sahte"), &opened));
  // The decoy account has contacts of its own from its creation.
  const Answer decoy_contacts = a->host().call("list_contacts");
  ASSERT_TRUE(decoy_contacts.has_value());
  ASSERT_TRUE(decoy_contacts->is_array());
  EXPECT_GE(decoy_contacts->size(), chat::kDecoyContactsMin);
  // The task looks at its session once a second.
  std::this_thread::sleep_for(2s);

  EXPECT_EQ(a->host().call("pair_request_pending"), Answer(Json(nullptr)));
  EXPECT_EQ(a->host().call("pair_approve"),
            Answer(std::unexpected(std::string(chat::kNoPairRequest))));
  for (const char* name : {"qv-pair-request", "qv-paired", "qv-error"})
    EXPECT_TRUE(a->host().events_named(name).empty()) << name;
  ASSERT_TRUE(opened["notices"].is_array()) << opened.dump();
  for (std::string_view text : {chat::kPairRejectedNotice, chat::kInviteDroppedNotice,
                                chat::kPairUnansweredNotice, chat::kApprovedWhileLockedNotice}) {
    for (const Json& notice : opened["notices"]) EXPECT_NE(notice, Json(text));
  }
  // The pairing added no contact to them.
  EXPECT_EQ(a->host().call("list_contacts"), decoy_contacts);
  end_cleanly({a.get(), b.get()});
}

// The cheap work is a real change of rule, and a mix-up fails loudly: in a
// world whose relay demands the production proof of work, a cheap
// instance's invite, its one write, is refused for its work and nothing of
// it is stored.
TEST(PairingWorld, ARelayThatDemandsTheProductionWorkRefusesACheapInstancesWrite) {
  PairingWorld world(WorldWork::production);
  auto a = world.instance("a", WorldWork::cheap);
  ASSERT_NO_FATAL_FAILURE(a->start_tor());
  ASSERT_NO_FATAL_FAILURE(open_accounts({a.get()}));

  EXPECT_EQ(a->host().call("create_invite", {{"ttlSecs", 600}}, kPowLimit),
            Answer(std::unexpected(std::string(chat::kBundleRefused))));
  EXPECT_EQ(world.relay().refusals(), std::vector<std::string>{"work"});
  EXPECT_EQ(world.writes_received(), 1u);
  EXPECT_EQ(a->host().call("pair_request_pending"), Answer(Json(nullptr)));
  end_cleanly({a.get()});
}

}  // namespace
}  // namespace qv::testing
