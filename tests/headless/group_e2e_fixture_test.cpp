// A whole instance founds a group and polls its own inbox: tor through
// its own start_tor, an account, the first box's twelve writes and the
// text's append with the relay's proof of work (the cheap world's, see
// pairing_world.hpp), then the poll tick and the sync the page would call.

#include <gtest/gtest.h>

#include <chrono>

#include "tests/headless/pairing_world.hpp"

namespace qv::testing {
namespace {

using Json = nlohmann::json;
using Answer = HeadlessInstance::Answer;

// Sized for twelve proofs of work of the production size on a loaded
// machine, under the sanitizers too: more than a cheap world needs.
constexpr HeadlessInstance::Ms kFoundLimit{600000};
constexpr HeadlessInstance::Ms kPowLimit{180000};

TEST(GroupE2E, AFoundsAGroupPublishesSendsAndItsTicksFetchTheInbox) {
  PairingWorld world;
  auto a = world.instance("a");
  ASSERT_NO_FATAL_FAILURE(a->start_tor());
  ASSERT_NO_FATAL_FAILURE(open_accounts({a.get()}));

  EXPECT_EQ(a->host().call("group_create", Json::object(), kFoundLimit), Answer(Json(0)));
  const auto logs = a->host().events_named("qv-log");
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), "grup kuruldu (yerel indeks 0)");

  EXPECT_EQ(a->host().call("group_send", {{"index", 0}, {"text", "merhaba grup"}}, kPowLimit),
            Answer(Json(nullptr)));

  // The first tick after an unlock polls slot 0's message inbox and names
  // the group for a sync.
  const Answer tick = a->host().call("group_poll_tick", Json::object(), kPowLimit);
  ASSERT_TRUE(tick.has_value()) << tick.error();
  EXPECT_EQ((*tick)["cover"], false);
  EXPECT_EQ((*tick)["groupIndex"], 0);
  EXPECT_EQ((*tick)["syncTarget"], 0);
  EXPECT_EQ((*tick)["persistFailed"], false);
  // The envelope came back from the relay, but a member never opens its
  // own: it carries no tag for its sender (the group message format
  // refuses the reader's own index). It is skipped, not counted as
  // dropped, and the page shows the user's own line from what it sent.
  EXPECT_EQ((*tick)["messages"], Json::array()) << tick->dump();
  EXPECT_EQ((*tick)["dropped"], 0) << tick->dump();

  // The sync finds the box the founding published.
  const Answer sync = a->host().call("group_sync", {{"index", 0}}, kPowLimit);
  ASSERT_TRUE(sync.has_value()) << sync.error();
  EXPECT_EQ((*sync)["status"], "current");

  // Ticks 1 to 7: slot 0's media inbox, then cover rounds for the empty
  // slots; tick 8 visits the message inbox again, from the moved cursor,
  // and fetches nothing.
  for (int c = 1; c <= 8; ++c) {
    const Answer t = a->host().call("group_poll_tick", Json::object(), kPowLimit);
    ASSERT_TRUE(t.has_value()) << t.error();
    const bool real = c == 1 || c == 8;
    EXPECT_EQ((*t)["cover"], !real) << c;
    if (real) {
      EXPECT_EQ((*t)["dropped"], 0) << c;
      EXPECT_EQ((*t)["mediaRing"], c == 1);
    }
  }
  a->exit();
}

}  // namespace
}  // namespace qv::testing
