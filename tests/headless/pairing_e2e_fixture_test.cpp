// Two whole instances become contacts through one relay: each starts tor
// through its own start_tor (the fake tor, a scripted control port, the
// proxy as SOCKS port), opens an account with the vault's real Argon2id,
// and the pairing runs with the relay's real proof of work.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "chat/open_chat.hpp"
#include "tests/headless/pairing_world.hpp"

namespace qv::testing {
namespace {

using Json = nlohmann::json;
using Answer = HeadlessInstance::Answer;
using namespace std::chrono_literals;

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

}  // namespace
}  // namespace qv::testing
