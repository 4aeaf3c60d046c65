// The window's close, destruction and focus changes, and the process exit.
#include "main/window_events.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "app/app_test_support.hpp"
#include "app/events.hpp"
#include "custody/test_support.hpp"
#include "platform/process.hpp"

namespace qv::app {
namespace {

using testing::TestApp;

void open_window_session(AppState& state) {
  using namespace custody::testing;
  state.session->lock()->emplace(make_session(account_named("r.onion", 1), filled(2), filled(3)));
}

TEST(WindowEvents, ClosingOrDestroyingTheWindowLocksAndSaysSo) {
  // Both events take the same close path. A fresh app per event keeps their results apart.
  for (WindowEvent e : {WindowEvent::close_requested, WindowEvent::destroyed}) {
    TestApp t;
    open_window_session(t.state());
    t.state().live_chat->lock()->emplace(qv::custody::testing::a_live_chat());
    *t.state().active_chat->lock() = 3;
    handle_window_event(t.app(), e);
    EXPECT_FALSE(t.state().session->lock()->has_value());
    EXPECT_FALSE(t.state().live_chat->lock()->has_value());
    EXPECT_FALSE(t.state().active_chat->lock()->has_value());
    const auto events = t.sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "qv-locked");
    // No suffix, because the chat was not held and dropping it succeeded.
    EXPECT_EQ(events[0].payload, "oturum kilitlendi — uygulama kapandı");
  }
}

TEST(WindowEvents, LosingAndRegainingTheFocusVeilsAndRestartsTheIdleTime) {
  TestApp t;
  ActivityCell& a = *t.state().activity;
  a.tick.store(100);
  a.last_activity.store(7);
  handle_window_event(t.app(), WindowEvent::focus_lost);
  EXPECT_FALSE(a.focused.load());
  EXPECT_EQ(a.last_activity.load(), 7u);  // losing the focus is no activity
  // The focus comes back thirty ticks later. last_activity jumps to the current tick, which
  // restarts the idle time.
  a.tick.store(130);
  handle_window_event(t.app(), WindowEvent::focus_gained);
  EXPECT_TRUE(a.focused.load());
  EXPECT_EQ(a.last_activity.load(), 130u);
  const auto events = t.sink.events();
  ASSERT_EQ(events.size(), 2u);
  // Each focus change raises exactly one event, veil then unveil, both with a null payload.
  EXPECT_EQ(events[0].name, "qv-veil");
  EXPECT_TRUE(events[0].payload.is_null());
  EXPECT_EQ(events[1].name, "qv-unveil");
  EXPECT_TRUE(events[1].payload.is_null());
}

TEST(ExitEvent, LocksStopsTheRunningTorAndTellsNoOne) {
  TestApp t;
  open_window_session(t.state());
  t.state().live_chat->lock()->emplace(qv::custody::testing::a_live_chat());
  // A long-running child placed in tor_cell, so the exit has a live process to kill and wait for.
  auto child = platform::ChildProcess::spawn("/bin/sleep", {"600"});
  ASSERT_TRUE(child.has_value()) << child.error();
  const auto pid = static_cast<pid_t>(child->id());
  t.state().tor_cell.lock()->emplace(std::move(*child), tor::TorLaunch{});
  // Signal 0 only checks that the process number exists.
  ASSERT_EQ(::kill(pid, 0), 0);

  handle_exit_event(t.app());
  EXPECT_FALSE(t.state().session->lock()->has_value());
  EXPECT_FALSE(t.state().live_chat->lock()->has_value());
  EXPECT_FALSE(t.state().tor_cell.lock()->has_value());
  // Killed and collected: the process number no longer exists.
  errno = 0;
  // A child that was killed but not collected would still answer signal 0, so ESRCH shows that it
  // was also waited for.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The exit tells the page nothing.
  EXPECT_TRUE(t.sink.events().empty());
}

TEST(ExitEvent, WithoutTorThereIsNothingToStop) {
  TestApp t;
  // With no session, chat or tor, the exit still runs through and raises nothing.
  handle_exit_event(t.app());
  EXPECT_FALSE(t.state().tor_cell.lock()->has_value());
  EXPECT_TRUE(t.sink.events().empty());
}

}  // namespace
}  // namespace qv::app
