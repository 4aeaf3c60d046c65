#include "main/watchdog.hpp"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>

#include "app/application.hpp"
#include "app/events.hpp"
#include "custody/lock_policy.hpp"
#include "custody/session_lock.hpp"

namespace qv::app {
namespace {

constexpr std::uint32_t kSessionBit = 1u << 0;
constexpr std::uint32_t kMinimisedBit = 1u << 8;
constexpr std::uint32_t kFocusedBit = 1u << 16;

// Seconds of focus lock: 0 never locks, since 0 - 1 wraps to the largest
// count, which no count is above.
bool focus_limit_reached(std::uint64_t focus_lock_secs, std::uint64_t unfocused) noexcept {
  return focus_lock_secs - 1 < unfocused;
}

}  // namespace

std::optional<std::string_view> watchdog_round(WatchdogHost& host, WatchdogMemory& memory) {
  const std::uint32_t probe = host.probe();
  ActivityCell& activity = host.activity();

  const bool touched = activity.touched.exchange(false);
  const std::uint64_t tick = activity.tick.fetch_add(1) + 1;
  const bool focused = (probe & kFocusedBit) != 0;
  activity.focused.exchange(focused);

  std::uint64_t unfocused = 0;
  if (!focused && !touched) {
    unfocused = memory.unfocused == std::numeric_limits<std::uint64_t>::max()
                    ? memory.unfocused
                    : memory.unfocused + 1;
  }

  std::optional<std::string_view> reason;
  if ((probe & kSessionBit) != 0) {
    const std::uint64_t last = activity.last_activity.load();
    const std::uint64_t idle = tick >= last ? tick - last : 0;
    if ((probe & kMinimisedBit) != 0) {
      reason = kReasonMinimised;
    } else if (focus_limit_reached(activity.focus_lock_secs.load(), unfocused)) {
      reason = kReasonUnfocused;
    } else if (idle >= custody::kIdleLimitSecs) {
      reason = kReasonIdle;
    }
  } else {
    // No session: the idle time of the next one counts from its unlock.
    activity.last_activity.store(tick);
  }

  const bool regained = focused && !memory.was_focused;
  memory.unfocused = unfocused;
  memory.was_focused = focused;
  if (regained) host.unveil();

  if (reason) {
    // Keys first: the lock never waits for the live chat. The drop after it
    // is bounded; a holder past the limit empties the chat when it lets go.
    host.lock(*reason);
    host.drop_live_chat();
  }
  return reason;
}

void lock_watchdog(WatchdogHost& host, std::stop_token stop) {
  WatchdogMemory memory;
  while (host.tick(stop)) watchdog_round(host, memory);
}

ApplicationWatchdogHost::ApplicationWatchdogHost(Application& app, std::chrono::milliseconds period)
    : app_(app), period_(period) {}

bool ApplicationWatchdogHost::tick(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any woken;
  std::unique_lock l(m);
  woken.wait_for(l, stop, period_, [] { return false; });
  return !stop.stop_requested();
}

std::uint32_t ApplicationWatchdogHost::probe() {
  const bool open = app_.state().session->lock()->has_value();
  // The window's answers come from the shell's atomics: no wait on the
  // window's thread, and no lock is held while asking.
  WindowHost& window = app_.window();
  return make_probe(open, window.minimised(), window.focused());
}

ActivityCell& ApplicationWatchdogHost::activity() { return *app_.state().activity; }

void ApplicationWatchdogHost::unveil() noexcept { app_.events().emit(event::unveil, nullptr); }

bool ApplicationWatchdogHost::drop_live_chat() {
  return drop_live_chat_within(*app_.state().live_chat, kWatchdogDropLimit);
}

void ApplicationWatchdogHost::lock(std::string_view reason) {
  custody::lock_session(app_.state());
  try {
    std::string text(kLockedPrefix);
    text += reason;
    app_.events().emit(event::locked, nlohmann::json(std::move(text)));
  } catch (...) {
    // The lock has happened; only telling the page failed.
  }
}

}  // namespace qv::app
