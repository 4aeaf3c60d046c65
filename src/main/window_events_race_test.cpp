// Closing the window and ending the process while another thread holds the
// open chat.
#include "main/window_events.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/app_test_support.hpp"
#include "app/events.hpp"
#include "custody/test_support.hpp"
#include "main/watchdog.hpp"

namespace qv::app {
namespace {

using namespace std::chrono_literals;
using testing::TestApp;
using Clock = std::chrono::steady_clock;

void window_race_open_session(AppState& state) {
  using namespace custody::testing;
  state.session->lock()->emplace(make_session(account_named("r.onion", 1), filled(2), filled(3)));
}

// A receive round that holds the open chat for `hold`.
struct ChatHolder {
  // Set once the chat is locked and filled. The constructor waits on it, so each test starts with
  // the chat already held.
  std::promise<void> holding;
  std::future<void> done;
  ChatHolder(AppState& s, std::chrono::milliseconds hold) {
    // The task captures this, so the holder must stay in place until done has been waited on.
    done = std::async(std::launch::async, [&s, hold, this] {
      auto chat = s.live_chat->lock();
      chat->emplace(qv::custody::testing::a_live_chat());
      holding.set_value();
      std::this_thread::sleep_for(hold);
    });
    holding.get_future().wait();
  }
};

TEST(WindowEventsRace, AChatHeldPastThreeSecondsGivesTheSuffixAndTheSessionLocksAtOnce) {
  TestApp t;
  AppState& s = t.state();
  window_race_open_session(s);
  // Held well past the blocking drop limit, so the close handler must give up on the chat.
  ChatHolder holder(s, 4500ms);
  const auto start = Clock::now();
  auto closing = std::async(std::launch::async,
                            [&] { handle_window_event(t.app(), WindowEvent::close_requested); });
  // The keys are gone long before the handler gives up on the chat.
  bool locked_early = false;
  // Polls for two seconds: the session must be gone while the handler is still waiting for the
  // chat.
  while (Clock::now() - start < 2s) {
    if (!s.session->lock()->has_value()) {
      locked_early = true;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(locked_early);
  closing.get();
  const auto took = Clock::now() - start;
  // The handler returns only after the blocking limit has passed, and not much later.
  EXPECT_GE(took, kBlockingDropLimit);
  EXPECT_LT(took, kBlockingDropLimit + 1s);
  const auto locked = t.sink.named(event::locked);
  ASSERT_EQ(locked.size(), 1u);
  EXPECT_EQ(locked[0].payload,
            "oturum kilitlendi — uygulama kapandı (canlı kanal düşürülemedi — bir işlem takıldı)");
  // When the round lets go, the chat goes with it.
  holder.done.get();
  // The lock's mark makes the holder empty the chat when it lets go.
  EXPECT_FALSE(s.live_chat->lock()->has_value());
}

TEST(WindowEventsRace, AChatLetGoWithinTheLimitIsDroppedWithoutTheSuffix) {
  TestApp t;
  AppState& s = t.state();
  window_race_open_session(s);
  // 300 ms is within the limit, so the drop succeeds and the payload has no suffix.
  ChatHolder holder(s, 300ms);
  const auto start = Clock::now();
  handle_window_event(t.app(), WindowEvent::destroyed);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(s.session->lock()->has_value());
  EXPECT_FALSE(s.live_chat->lock()->has_value());
  const auto locked = t.sink.named(event::locked);
  ASSERT_EQ(locked.size(), 1u);
  EXPECT_EQ(locked[0].payload, "oturum kilitlendi — uygulama kapandı");
  holder.done.get();
}

TEST(WindowEventsRace, ExitWithAStuckChatStillLocksAndReturns) {
  TestApp t;
  AppState& s = t.state();
  window_race_open_session(s);
  ChatHolder holder(s, 4000ms);
  const auto start = Clock::now();
  handle_exit_event(t.app());
  // Even with the chat held for four seconds, the exit returns within the blocking limit plus a
  // margin.
  EXPECT_LT(Clock::now() - start, kBlockingDropLimit + 1s);
  EXPECT_FALSE(s.session->lock()->has_value());
  // The exit raises no event, not even qv-locked.
  EXPECT_TRUE(t.sink.events().empty());
  holder.done.get();
  EXPECT_FALSE(s.live_chat->lock()->has_value());
}

}  // namespace
}  // namespace qv::app
