// The watchdog running on its own thread against the commands, the window
// handlers and the live chat's holders.
#include "main/watchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "custody/lock_policy.hpp"
#include "custody/session_lock.hpp"
#include "custody/test_support.hpp"
#include "app/app_test_support.hpp"
#include "app/events.hpp"
#include "main/window_events.hpp"

namespace qv::app {
namespace {

using namespace std::chrono_literals;
using testing::TestApp;

void open_session(AppState& state) {
  using namespace custody::testing;
  auto session = state.session->lock();
  session->emplace(make_session(account_named("r.onion", 1), filled(2), filled(3)));
}

// Opens a session as an unlock does.
void unlock(AppState& state) {
  open_session(state);
  state.activity->last_activity.store(state.activity->tick.load());
  state.activity->touched.store(true);
}

bool watchdog_eventually(const std::function<bool()>& what, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (what()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return what();
}

// The watchdog on a thread with a short period, stopped by the test's end.
struct RunningWatchdog {
  explicit RunningWatchdog(Application& app, std::chrono::milliseconds period = 1ms)
      : thread([&app, period](std::stop_token stop) {
          ApplicationWatchdogHost host(app, period);
          lock_watchdog(host, stop);
        }) {}
  std::jthread thread;
};

std::size_t locks_with(const testing::RecordingSink& sink, std::string_view reason) {
  const std::string text = std::string(kLockedPrefix) + std::string(reason);
  std::size_t n = 0;
  for (auto& e : sink.named(event::locked)) n += e.payload == text;
  return n;
}

TEST(WatchdogRace, RunsAgainstCommandsWindowEventsAndChatHoldersAndStillLocks) {
  TestApp t(60);
  AppState& s = t.state();
  std::atomic<bool> done{false};
  std::vector<std::jthread> workers;
  // The page touching, the window coming and going, sessions opening and
  // locking, the receive loop taking the chat.
  workers.emplace_back([&] {
    while (!done) custody::note_activity(s);
  });
  workers.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      const bool gained = i % 2 == 0;
      t.window.focused_answer = gained ? WindowHost::kYes : WindowHost::kNo;
      handle_window_event(t.app(), gained ? WindowEvent::focus_gained : WindowEvent::focus_lost);
      std::this_thread::sleep_for(1ms);
    }
  });
  workers.emplace_back([&] {
    while (!done) {
      unlock(s);
      std::this_thread::sleep_for(3ms);
      custody::lock_session(s);
    }
  });
  workers.emplace_back([&] {
    while (!done) {
      auto chat = s.live_chat->lock();
      chat->emplace(qv::custody::testing::a_live_chat());
      std::this_thread::sleep_for(2ms);
    }
  });
  workers.emplace_back([&] {
    while (!done) custody::lock_policy(s), std::this_thread::yield();
  });
  RunningWatchdog watchdog(t.app());
  std::this_thread::sleep_for(300ms);
  done = true;
  workers.clear();
  EXPECT_GT(s.activity->tick.load(), 20u);

  // Quiet again: a minimised window locks the next session at once.
  t.sink.clear();
  t.window.focused_answer = WindowHost::kYes;
  t.window.minimised_answer = WindowHost::kYes;
  unlock(s);
  EXPECT_TRUE(watchdog_eventually([&] { return locks_with(t.sink, kReasonMinimised) == 1; }, 2000ms));
  EXPECT_FALSE(s.session->lock()->has_value());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(locks_with(t.sink, kReasonMinimised), 1u);  // once per session
}

TEST(WatchdogRace, AStuckChatHolderNeitherDelaysTheLockNorStopsTheNextOne) {
  TestApp t;
  AppState& s = t.state();
  t.window.minimised_answer = WindowHost::kYes;
  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  auto holder = std::async(std::launch::async, [&] {
    auto chat = s.live_chat->lock();
    chat->emplace(qv::custody::testing::a_live_chat());
    holding.set_value();
    released.wait();
    return chat->has_value();  // what the holder saw until it let go
  });
  holding.get_future().wait();
  RunningWatchdog watchdog(t.app());

  unlock(s);
  // Locked at once, although the chat is held: the keys do not wait.
  EXPECT_TRUE(watchdog_eventually([&] { return !s.session->lock()->has_value(); }, 500ms));
  EXPECT_TRUE(watchdog_eventually([&] { return locks_with(t.sink, kReasonMinimised) == 1; }, 500ms));
  // The watchdog gives up on the holder after its limit and keeps going:
  // the next session locks too, the holder still stuck.
  unlock(s);
  EXPECT_TRUE(watchdog_eventually([&] { return locks_with(t.sink, kReasonMinimised) == 2; },
                         kWatchdogDropLimit + 2s));
  EXPECT_FALSE(s.session->lock()->has_value());

  release.set_value();
  EXPECT_TRUE(holder.get());
  // The holder's release emptied the chat, as the lock asked.
  EXPECT_FALSE(s.live_chat->lock()->has_value());
}

TEST(WatchdogRace, ARoundWaitsNoLongerThanItsLimitForTheChat) {
  TestApp t;
  AppState& s = t.state();
  std::promise<void> holding, release;
  auto holder = std::async(std::launch::async, [&] {
    auto chat = s.live_chat->lock();
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  ApplicationWatchdogHost host(t.app());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(host.drop_live_chat());
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, kWatchdogDropLimit);
  EXPECT_LT(waited, kWatchdogDropLimit + 1s);
  release.set_value();
  holder.get();
}

}  // namespace
}  // namespace qv::app
