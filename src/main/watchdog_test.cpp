// The watchdog as a step over scripted probes, the real host over an
// application, and dropping the open chat.
#include "main/watchdog.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/app_test_support.hpp"
#include "app/events.hpp"
#include "custody/test_support.hpp"

namespace qv::app {
namespace {

using namespace std::chrono_literals;

// A host whose probe answers what the test sets, and which records what the
// watchdog asks of it. Its lock ends the session, as lock_session would.
class ScriptedHost final : public WatchdogHost {
 public:
  // Bit 0 of every probe. lock clears it, so after a lock the watchdog sees no session until
  // unlock() runs or a test sets it again.
  bool session_open = true;
  // These answers go to make_probe unchanged, so a case can also pass 2 (no answer) to check that
  // only bits 8 and 16 are tested.
  std::uint8_t minimised = WindowHost::kNo;
  std::uint8_t focused = WindowHost::kYes;
  // The rounds read this cell and move its tick on. Tests write its fields directly, as
  // note_activity, an unlock or the settings would.
  ActivityCell cell;
  // Every unveil, lock and drop, in the order the watchdog asked for them. This is how the tests
  // check that the keys go before the chat.
  std::vector<std::string> calls;

  // Never waits and never stops. The tests call watchdog_round directly, so only lock_watchdog
  // would reach this.
  bool tick(std::stop_token) override { return true; }
  std::uint32_t probe() override { return make_probe(session_open, minimised, focused); }
  ActivityCell& activity() override { return cell; }
  void unveil() noexcept override { calls.push_back("unveil"); }
  // Always reports the chat as empty, so no round here depends on a slow holder.
  bool drop_live_chat() override {
    calls.push_back("drop");
    return true;
  }
  // Clearing session_open makes the next probes report no session. Without it, every later round
  // would lock the same session again.
  void lock(std::string_view reason) override {
    calls.push_back("lock: " + std::string(reason));
    session_open = false;
  }

  // Opens a session as an unlock does: touched, activity now.
  void unlock() {
    session_open = true;
    // touched makes the next round restart the unfocused count from zero. Storing the current tick
    // as the activity restarts the idle time.
    cell.touched.store(true);
    cell.last_activity.store(cell.tick.load());
  }
};

// One memory is kept across rounds, as lock_watchdog's loop does, so the unfocused count and the
// last focus carry over.
struct Watchdog {
  ScriptedHost host;
  WatchdogMemory memory;

  // 300 unless a case sets another value. 0 switches the focus lock off and leaves only the idle
  // rule, as the cases below show.
  explicit Watchdog(std::uint64_t focus_lock_secs = 300) {
    host.cell.focus_lock_secs.store(focus_lock_secs);
  }
  std::optional<std::string_view> round() { return watchdog_round(host, memory); }
  // Runs rounds until one locks; answers the round it locked in (1-based)
  // and the reason, or 0 after `limit` rounds.
  std::pair<std::uint64_t, std::string> rounds_until_lock(std::uint64_t limit) {
    for (std::uint64_t i = 1; i <= limit; ++i) {
      if (auto r = round()) return {i, std::string(*r)};
    }
    return {0, ""};
  }
};

TEST(Watchdog, EachRuleLocksOnTheRoundItFirstHolds) {
  struct Case {
    const char* name;
    std::uint64_t focus_lock_secs;
    std::uint8_t minimised, focused;
    std::uint64_t locks_at;  // 0: not within 2000 rounds
    std::string_view reason;
  };
  // Worked: with focus lock 60 and the window unfocused, the count grows by one per round and
  // reaches 60 in round 60. With 900, the idle rule reaches 600 rounds since activity 0 first. A
  // minimised answer of 2 sets bit 9, not bit 8, so it never locks.
  const std::vector<Case> cases = {
      {"minimised", 300, 1, 1, 1, kReasonMinimised},
      {"minimised and unfocused: minimised wins", 60, 1, 0, 1, kReasonMinimised},
      {"unfocused, focus lock 60", 60, 0, 0, 60, kReasonUnfocused},
      {"unfocused, focus lock 300", 300, 0, 0, 300, kReasonUnfocused},
      {"unfocused, focus lock 900: idle comes first", 900, 0, 0, 600, kReasonIdle},
      {"focus lock off: only the idle rule", 0, 0, 0, 600, kReasonIdle},
      {"focused and untouched: idle", 300, 0, 1, 600, kReasonIdle},
      // No answer (2) is neither minimised nor focused.
      {"minimised: no answer", 300, 2, 1, 600, kReasonIdle},
      {"focused: no answer counts as unfocused", 60, 0, 2, 60, kReasonUnfocused},
      {"no answer at all", 60, 2, 2, 60, kReasonUnfocused},
  };
  for (const Case& c : cases) {
    // A fresh watchdog per case, so no count or session state leaks from one case into the next.
    Watchdog w(c.focus_lock_secs);
    w.host.minimised = c.minimised;
    w.host.focused = c.focused;
    // 2000 rounds is well past the 600-round idle limit, so every case must lock within it.
    auto [at, reason] = w.rounds_until_lock(2000);
    EXPECT_EQ(at, c.locks_at) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
    // Keys first, then the live chat.
    ASSERT_GE(w.host.calls.size(), 2u) << c.name;
    EXPECT_EQ(w.host.calls.back(), "drop") << c.name;
    EXPECT_EQ(w.host.calls[w.host.calls.size() - 2], "lock: " + std::string(c.reason)) << c.name;
  }
}

TEST(Watchdog, ActivityPostponesTheIdleLock) {
  Watchdog w;
  // 599 rounds leave the tick at 599, one short of the idle limit.
  for (int i = 0; i < 599; ++i) ASSERT_FALSE(w.round());
  // A touch at tick 599 (as note_activity stores it).
  w.host.cell.last_activity.store(w.host.cell.tick.load());
  // Idle now counts from the touch at 599, so the lock comes 600 rounds later, at tick 1199, not
  // at tick 600.
  auto [at, reason] = w.rounds_until_lock(1000);
  EXPECT_EQ(at, 600u);
  EXPECT_EQ(reason, kReasonIdle);
}

TEST(Watchdog, TouchedRestartsTheUnfocusedCount) {
  Watchdog w(60);
  w.host.focused = WindowHost::kNo;
  // Focus lock is 60 and the window stays unfocused, so 59 rounds stop one short of the focus
  // lock.
  for (int i = 0; i < 59; ++i) ASSERT_FALSE(w.round());
  EXPECT_EQ(w.memory.unfocused, 59u);
  // An unlock in a background window: the count starts again from 0.
  w.host.cell.touched.store(true);
  // The round that takes touched ends with the count at zero, not at 60, and locks nothing.
  EXPECT_FALSE(w.round());
  EXPECT_EQ(w.memory.unfocused, 0u);
  EXPECT_FALSE(w.host.cell.touched.load());  // taken by the round
  // After the reset, 60 more unfocused rounds reach the focus limit again.
  auto [at, reason] = w.rounds_until_lock(100);
  EXPECT_EQ(at, 60u);
  EXPECT_EQ(reason, kReasonUnfocused);
}

TEST(Watchdog, OneLockPerSessionAndTheNextSessionLocksAgain) {
  Watchdog w;
  w.host.minimised = WindowHost::kYes;
  EXPECT_EQ(w.round(), kReasonMinimised);
  // After the first lock the probe reports no session, so neither the minimised window nor 700
  // idle rounds lock again.
  for (int i = 0; i < 700; ++i) EXPECT_FALSE(w.round());  // no session, no lock
  w.host.unlock();
  // The unlock opened a session while the window is still minimised, so the very first round locks
  // it.
  EXPECT_EQ(w.round(), kReasonMinimised);
  EXPECT_EQ(std::ranges::count(w.host.calls, "lock: " + std::string(kReasonMinimised)), 2);
}

TEST(Watchdog, WithoutASessionTheIdleTimeDoesNotRun) {
  Watchdog w;
  w.host.session_open = false;
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(w.round());
  // With no session, each round carries last_activity along with the tick, so no idle time builds
  // up.
  EXPECT_EQ(w.host.cell.tick.load(), 1000u);
  EXPECT_EQ(w.host.cell.last_activity.load(), 1000u);
  // A session opened now (the unlock sets the activity) has 600 rounds.
  w.host.session_open = true;
  auto [at, reason] = w.rounds_until_lock(1000);
  EXPECT_EQ(at, 600u);
  EXPECT_EQ(reason, kReasonIdle);
}

TEST(Watchdog, RegainingTheFocusUnveilsOnceAndBeforeALock) {
  Watchdog w;
  w.host.session_open = false;
  // was_focused starts true, so a focused first round has nothing to unveil.
  EXPECT_FALSE(w.round());
  EXPECT_TRUE(w.host.calls.empty());  // focused from the start: nothing to unveil
  w.host.focused = WindowHost::kNo;
  w.round();
  EXPECT_FALSE(w.host.cell.focused.load());  // the probe's answer is stored
  w.host.focused = WindowHost::kYes;
  w.round();
  // A second focused round adds no unveil. Only the change from unfocused to focused raises it.
  w.round();
  EXPECT_TRUE(w.host.cell.focused.load());
  EXPECT_EQ(w.host.calls, std::vector<std::string>{"unveil"});  // also without a session

  // The user comes back to a window idle too long: unveil, then the lock.
  Watchdog idle;
  idle.host.focused = WindowHost::kNo;
  idle.host.cell.focus_lock_secs.store(0);
  for (int i = 0; i < 599; ++i) ASSERT_FALSE(idle.round());
  idle.host.focused = WindowHost::kYes;
  // Regaining the focus inside a round does not restart the idle time before the idle check. Tick
  // 600 against activity 0 still locks, after the unveil.
  EXPECT_EQ(idle.round(), kReasonIdle);
  EXPECT_EQ(idle.host.calls,
            (std::vector<std::string>{"unveil", "lock: " + std::string(kReasonIdle), "drop"}));
}

TEST(Watchdog, TheUnfocusedCountStopsAtItsLargestValue) {
  Watchdog w(0);
  w.host.focused = WindowHost::kNo;
  // The count is already at its largest value. Another unfocused round must keep it there rather
  // than wrap to zero.
  w.memory.unfocused = std::numeric_limits<std::uint64_t>::max();
  w.host.cell.last_activity.store(std::numeric_limits<std::uint64_t>::max());  // never idle
  EXPECT_FALSE(w.round());  // focus lock off: no lock however long
  EXPECT_EQ(w.memory.unfocused, std::numeric_limits<std::uint64_t>::max());
  // With the focus lock turned on, the saturated count is past any limit, so the next round locks.
  w.host.cell.focus_lock_secs.store(900);
  EXPECT_EQ(w.round(), kReasonUnfocused);
}

TEST(Watchdog, TheLoopStopsWhenItsTickSaysSo) {
  struct TicksThrice final : WatchdogHost {
    int ticks = 0;
    ActivityCell cell;
    // Three true ticks let three rounds run. The fourth answer ends the loop before a round, so
    // the tick stops at 3.
    bool tick(std::stop_token) override { return ++ticks <= 3; }
    // No session, so these rounds never lock.
    std::uint32_t probe() override { return make_probe(false, 0, 1); }
    ActivityCell& activity() override { return cell; }
    void unveil() noexcept override {}
    bool drop_live_chat() override { return true; }
    void lock(std::string_view) override {}
  } host;
  // An empty stop token can never be stopped, so only the tick's answer ends the loop.
  lock_watchdog(host, {});
  EXPECT_EQ(host.cell.tick.load(), 3u);
}

// The real host over an application.

void open_session(AppState& state) {
  using namespace custody::testing;
  // Fills the session cell directly and leaves the activity cell untouched, unlike an unlock.
  state.session->lock()->emplace(make_session(account_named("r.onion", 1), filled(2), filled(3)));
}

TEST(ApplicationWatchdogHost, ProbeReadsTheSessionAndTheWindowsAnswers) {
  testing::TestApp t;
  ApplicationWatchdogHost host(t.app());
  // A fresh TestApp has no session and a window that is not minimised and is focused, which gives
  // 0x00010000.
  EXPECT_EQ(host.probe(), make_probe(false, 0, 1));
  open_session(t.state());
  t.window.minimised_answer = WindowHost::kNoAnswer;
  t.window.focused_answer = WindowHost::kNo;
  // Session bit 1, plus minimised "no answer" (2) shifted to 0x200, plus focused 0 which adds
  // nothing, gives 0x201.
  EXPECT_EQ(host.probe(), 0x00000201u);
  // The very cell the application state owns, compared by address.
  EXPECT_EQ(&host.activity(), t.state().activity.get());
}

TEST(ApplicationWatchdogHost, LockEndsTheSessionThenTellsThePage) {
  testing::TestApp t;
  ApplicationWatchdogHost host(t.app());
  open_session(t.state());
  t.state().live_chat->lock()->emplace(qv::custody::testing::a_live_chat());
  // Nobody holds the chat, so the lock empties it at once along with the session.
  host.lock(kReasonIdle);
  EXPECT_FALSE(t.state().session->lock()->has_value());
  EXPECT_FALSE(t.state().live_chat->lock()->has_value());
  const auto locked = t.sink.named(event::locked);
  ASSERT_EQ(locked.size(), 1u);
  // The payload is kLockedPrefix followed by the reason exactly as given.
  EXPECT_EQ(locked[0].payload, "oturum kilitlendi — uzun süre hiç dokunulmadı");
  host.unveil();
  ASSERT_EQ(t.sink.named(event::unveil).size(), 1u);
  EXPECT_TRUE(t.sink.named(event::unveil)[0].payload.is_null());
}

TEST(ApplicationWatchdogHost, TheTickEndsAtOnceWhenStopIsAsked) {
  testing::TestApp t;
  // The period is one minute, so only the stop request can end this tick within the test's five
  // seconds.
  ApplicationWatchdogHost host(t.app(), std::chrono::milliseconds(60000));
  std::stop_source stop;
  auto waited = std::async(std::launch::async, [&] { return host.tick(stop.get_token()); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waited.get());
  ApplicationWatchdogHost quick(t.app(), std::chrono::milliseconds(1));
  // An empty token with a 1 ms period: the tick runs out and answers true.
  EXPECT_TRUE(quick.tick({}));
}

// Dropping the open chat.

TEST(DropLiveChat, AFreeChatIsEmptiedAtOnce) {
  AppState state;
  state.live_chat->lock()->emplace(qv::custody::testing::a_live_chat());
  // Each of the three ways of dropping empties a chat that nobody holds. Even a zero limit
  // succeeds when the lock is free.
  EXPECT_TRUE(drop_live_chat_blocking(*state.live_chat));
  EXPECT_FALSE(state.live_chat->lock()->has_value());
  state.live_chat->lock()->emplace(qv::custody::testing::a_live_chat());
  EXPECT_TRUE(drop_live_chat_within(*state.live_chat, 0s));
  EXPECT_FALSE(state.live_chat->lock()->has_value());
  state.live_chat->lock()->emplace(qv::custody::testing::a_live_chat());
  drop_live_chat(*state.live_chat);
  EXPECT_FALSE(state.live_chat->lock()->has_value());
}

TEST(DropLiveChat, AHeldChatIsLeftAsItWasWhenTheLimitPasses) {
  AppState state;
  state.live_chat->lock()->emplace(qv::custody::testing::a_live_chat());
  std::promise<void> holding, release;
  auto holder = std::async(std::launch::async, [&] {
    auto chat = state.live_chat->lock();
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  const auto before = std::chrono::steady_clock::now();
  // While the holder keeps the lock, the timed drop fails, and only after waiting out its limit.
  EXPECT_FALSE(drop_live_chat_within(*state.live_chat, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
  EXPECT_FALSE(drop_live_chat_within(*state.live_chat, -1s));  // only tries
  release.set_value();
  holder.get();
  // The failed drops left the chat to its holder: after the release it still has its value.
  EXPECT_TRUE(state.live_chat->lock()->has_value());
}

TEST(DropLiveChat, ALimitPastTheClocksEndIsNoLimit) {
  AppState state;
  state.live_chat->lock()->emplace(qv::custody::testing::a_live_chat());
  std::promise<void> holding;
  auto holder = std::async(std::launch::async, [&] {
    auto chat = state.live_chat->lock();
    holding.set_value();
    std::this_thread::sleep_for(100ms);
  });
  holding.get_future().wait();
  // Added to now, this limit would wrap the clock and give up at once.
  EXPECT_TRUE(drop_live_chat_within(*state.live_chat, std::chrono::steady_clock::duration::max()));
  // The drop waited out the holder's 100 ms instead of giving up, and emptied the chat once it got
  // the lock.
  holder.get();
  EXPECT_FALSE(state.live_chat->lock()->has_value());
}

}  // namespace
}  // namespace qv::app
