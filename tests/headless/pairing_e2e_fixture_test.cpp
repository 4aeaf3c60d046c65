// Two whole instances become contacts through one relay: each starts tor
// through its own start_tor (the fake tor, a scripted control port, the
// proxy as SOCKS port), opens an account with the vault's real Argon2id,
// and the pairing runs with the relay's real proof of work.
#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "chat/invite.hpp"
#include "chat/open_chat.hpp"
#include "chat/pairing_complete.hpp"
#include "tests/headless/pairing_world.hpp"

namespace qv::testing {
namespace {

using Json = nlohmann::json;
using Answer = HeadlessInstance::Answer;
using namespace std::chrono_literals;

// A proof of work of the production size (a few seconds, more on a loaded
// machine under the sanitizers), or a relay round of the inviter's task
// (3.4 to 4.6 s apart) with its requests.
constexpr HeadlessInstance::Ms kPowLimit{180000};
constexpr HeadlessInstance::Ms kRoundsLimit{90000};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The "qv-log" lines an instance raised so far, in order.
std::vector<std::string> logs(WorldInstance& x) {
  std::vector<std::string> out;
  for (const Json& line : x->events_named("qv-log")) out.push_back(line.get<std::string>());
  return out;
}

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
}

TEST(PairingE2E, TheInviterPairsWithAnInviteeAndKeepsTheContactAcrossARestart) {
  PairingWorld world;
  auto a = world.instance("a");
  ASSERT_NO_FATAL_FAILURE(a->start_tor());
  ASSERT_NO_FATAL_FAILURE(open_accounts({a.get()}));

  const auto begun = Clock::now();
  const auto link = a->host().call("create_invite", {{"ttlSecs", 600}}, kPowLimit);
  ASSERT_TRUE(link.has_value()) << link.error() << a->host().stderr_text();
  ASSERT_TRUE(link->is_string());
  const std::string text = link->get<std::string>();
  EXPECT_TRUE(text.starts_with("vellmoran://i/")) << text;
  EXPECT_EQ(logs(*a).back(), chat::kInvitePublished);
  const auto inviter_ik = world.bundle_identity(text);
  ASSERT_TRUE(inviter_ik.has_value()) << "the bundle is not on the relay under the link";

  const double invite_secs = seconds_since(begun);
  const auto answering = Clock::now();
  const auto invitee = world.answer_invite(text, 0);
  const double answer_secs = seconds_since(answering);
  ASSERT_FALSE(invitee.safety_number.empty());
  const Json request = a->host().wait_event("qv-pair-request", kRoundsLimit);
  EXPECT_EQ(request["sas"], invitee.safety_number);
  EXPECT_EQ(a->host().call("pair_request_pending"), Answer(request["index"]));
  EXPECT_EQ(a->host().call("pair_approve"), Answer(Json(nullptr)));
  const Json paired = a->host().wait_event("qv-paired", kRoundsLimit);
  // create_invite and the answer are mostly their proofs of work; the
  // rest is the inviter's polling and the completion.
  std::printf(
      "[ pairing ] create_invite to paired, invitee played by the test: %.1f s (create_invite "
      "%.1f s, the invitee's answer %.1f s)\n",
      seconds_since(begun), invite_secs, answer_secs);
  EXPECT_EQ(paired["role"], chat::kRoleInviter);
  EXPECT_EQ(paired["sas"], invitee.safety_number);
  EXPECT_EQ(paired["contact"], request["index"]);
  EXPECT_EQ(a->host().call("pair_request_pending"), Answer(Json(nullptr)));

  // The vault holds the contact and its chat: after a restart the stored
  // chat opens, and it is the invitee's.
  ASSERT_NO_FATAL_FAILURE(a->restart());
  ASSERT_NO_FATAL_FAILURE(a->start_tor());
  ASSERT_NO_FATAL_FAILURE(open_accounts({a.get()}, /*unlock=*/true));
  EXPECT_EQ(a->host().call("open_contact", {{"index", paired["contact"]}}), Answer(Json(nullptr)));
  const Json resumed = a->host().wait_event("qv-resumed");
  EXPECT_EQ(resumed["index"], paired["contact"]);
  EXPECT_EQ(resumed["fp"], PairingWorld::fingerprint(invitee.ik_ed));
}

}  // namespace
}  // namespace qv::testing
