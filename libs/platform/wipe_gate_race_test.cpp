// The gate between the wipe and every write of the account: a mark waits
// for the writes already under way, refuses the ones that come after it
// (except the further steps of a write under way), and lets writes through
// again once it is down.
#include "platform/wipe_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

namespace qv::platform {
namespace {

// Asks for tickets from a fresh thread (this thread may hold one) until
// one is refused: the mark is up from then on.
void wait_until_refused() {
  for (;;) {
    const bool refused =
        std::async(std::launch::async, [] { return !begin_account_write().has_value(); }).get();
    if (refused) return;
    std::this_thread::yield();
  }
}

TEST(WipeGateRace, AMarkWaitsForTheWriteUnderWayAndRefusesTheNext) {
  std::promise<void> let_go;
  std::promise<void> holding;
  std::atomic<bool> nested_granted{false};
  std::jthread writer([&] {
    auto ticket = begin_account_write();
    EXPECT_TRUE(ticket.has_value());
    holding.set_value();
    let_go.get_future().wait();
    // The next step of the same write, with the mark already up.
    auto nested = begin_account_write();
    nested_granted.store(nested.has_value());
  });
  holding.get_future().wait();

  std::atomic<bool> marked{false};
  std::promise<void> end_mark;
  std::jthread wipe([&] {
    WipeMark mark;
    marked.store(true);
    end_mark.get_future().wait();
  });
  wait_until_refused();
  // The write that began first is still out: the mark has not come through.
  EXPECT_FALSE(marked.load());

  let_go.set_value();
  writer.join();
  EXPECT_TRUE(nested_granted.load());
  while (!marked.load()) std::this_thread::yield();

  // Up: refused with the wipe's text, in this thread as in any other.
  auto refused = begin_account_write();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kWipeBegunText);

  // Down: writes go through again.
  end_mark.set_value();
  wipe.join();
  EXPECT_TRUE(begin_account_write().has_value());
}

TEST(WipeGateRace, MarksNestAndTheGateOpensOnlyWhenTheLastIsDown) {
  std::optional<WipeMark> outer;
  outer.emplace();
  {
    WipeMark inner;
    EXPECT_FALSE(begin_account_write().has_value());
  }
  EXPECT_FALSE(begin_account_write().has_value());
  outer.reset();
  EXPECT_TRUE(begin_account_write().has_value());
}

}  // namespace
}  // namespace qv::platform
