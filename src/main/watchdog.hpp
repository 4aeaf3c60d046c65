#pragma once
// The auto-lock watchdog: once a second it looks at the window and the
// session and locks an open session when the window is minimised, when it
// has been out of focus for the chosen focus-lock time, or after 600
// seconds without activity.
//
// The watchdog reaches the window, the page and the session only through
// the six operations of a WatchdogHost, so one round is a plain step that
// tests drive over scripted probes. The real host works over the
// Application: its probe reads the window host's answers, which the shell
// keeps in atomics (it never waits for the window's own thread), and the
// session cell's lock, which nobody holds across long work.
//
// On a reason the session is locked first (lock_session: the keys go at
// once; a live chat that another task holds is marked to be emptied by that
// task when it lets go), "qv-locked" is raised, and only then is the live
// chat dropped, with a time limit: a holder that never lets go cannot stop
// the watchdog, so the next session still locks itself.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include "app/app_state.hpp"
#include "app/cell.hpp"
#include "app/cell_records.hpp"
#include "app/live_chat_drop.hpp"

namespace qv::app {

class Application;

// The lock reasons, as the page is told them after kLockedPrefix.
inline constexpr std::string_view kReasonMinimised = "pencere küçültüldü";
inline constexpr std::string_view kReasonUnfocused = "pencere uzun süre odak dışında kaldı";
inline constexpr std::string_view kReasonIdle = "uzun süre hiç dokunulmadı";

// The probe's answer: bit 0 a session is open; bits 8-15 the window is
// minimised and bits 16-23 it has the focus, each 1 yes, 0 no or 2 no
// answer. Only bits 8 and 16 are tested, so "no answer" counts as
// "not minimised" and "not focused".
inline constexpr std::uint32_t make_probe(bool session_open, std::uint8_t minimised,
                                          std::uint8_t focused) noexcept {
  return (session_open ? 1u : 0u) | (std::uint32_t{minimised} << 8) |
         (std::uint32_t{focused} << 16);
}

// The six operations, in this order.
class WatchdogHost {
 public:
  virtual ~WatchdogHost() = default;
  // 1. Waits one second from now (rounds drift by their own work). False
  //    when the watchdog is to stop instead.
  virtual bool tick(std::stop_token stop) = 0;
  // 2. The probe's answer (make_probe).
  virtual std::uint32_t probe() = 0;
  // 3. The application's activity cell itself.
  virtual ActivityCell& activity() = 0;
  // 4. Raises "qv-unveil" (null).
  virtual void unveil() noexcept = 0;
  // 5. Drops the open chat, waiting for its holder a bounded time; true
  //    when it is empty afterwards.
  virtual bool drop_live_chat() = 0;
  // 6. lock_session, then "qv-locked" with kLockedPrefix and `reason`.
  virtual void lock(std::string_view reason) = 0;
};

// What the watchdog remembers from one round to the next.
struct WatchdogMemory {
  std::uint64_t unfocused = 0;  // rounds the window has been seen unfocused (saturates)
  bool was_focused = true;
};

// One round after the tick: reads probe and activity, moves the tick on,
// counts unfocused rounds, keeps the idle time from running while no
// session is open, unveils on regaining the focus, and locks with the
// first reason that holds (minimised, then focus limit, then 600 rounds
// idle: custody::kIdleLimitSecs). Answers
// the reason it locked with, or none.
std::optional<std::string_view> watchdog_round(WatchdogHost& host, WatchdogMemory& memory);

// lock_watchdog: rounds until `stop` is requested (the application's end).
void lock_watchdog(WatchdogHost& host, std::stop_token stop);

// The watchdog's way of dropping the open chat after the lock: the holder
// gets this long to let go; past it the lock's mark empties the chat on
// release.
inline constexpr std::chrono::seconds kWatchdogDropLimit{3};

// The real host over an application, which must outlive it. `period` is
// one second; only tests pass a shorter one.
class ApplicationWatchdogHost final : public WatchdogHost {
 public:
  explicit ApplicationWatchdogHost(Application& app,
                                   std::chrono::milliseconds period = std::chrono::seconds(1));
  bool tick(std::stop_token stop) override;
  std::uint32_t probe() override;
  ActivityCell& activity() override;
  void unveil() noexcept override;
  bool drop_live_chat() override;
  void lock(std::string_view reason) override;

 private:
  Application& app_;
  std::chrono::milliseconds period_;
};

}  // namespace qv::app
