#pragma once
// The running application: the shared state, the two ways out to the shell
// (the event sink and the window host), the two pools, and the threads that
// live as long as it does.
//
// The program's entry point builds exactly one Application and keeps it
// until the process ends; commands, tasks, the watchdog and the window
// handlers reach everything through it. The GTK shell and the headless test
// host each provide their own EventSink and WindowHost; nothing here knows
// which one it talks to.

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/blocking_pool.hpp"
#include "app/event_sink.hpp"
#include "platform/instance_lock.hpp"

namespace qv::app {

// The window as the application may ask about it. The answers come from
// state the shell keeps up to date (atomics written by its window signal
// handlers), so asking never waits for the window's own thread: the
// watchdog asks once a second, and a busy or stuck main thread must not
// stall it.
class WindowHost {
 public:
  // Answers of minimised() and focused().
  static constexpr std::uint8_t kNo = 0;
  static constexpr std::uint8_t kYes = 1;
  static constexpr std::uint8_t kNoAnswer = 2;  // no window, or it cannot be asked

  virtual ~WindowHost() = default;
  virtual std::uint8_t minimised() noexcept = 0;
  virtual std::uint8_t focused() noexcept = 0;
  // Keeps the window out of screen captures; false when that is not
  // possible (never on X11 or Wayland) or there is no window.
  virtual bool exclude_from_capture() noexcept = 0;
};

class Application {
 public:
  // `events` and `window` must outlive the application. `focus_lock_secs`
  // is the focus-lock time read from lock.bin at start.
  Application(EventSink& events, WindowHost& window, std::uint64_t focus_lock_secs);
  // Stops the application's own threads (each waits on its stop token),
  // then lets the task pool and the blocking pool finish what runs.
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  AppState& state() noexcept { return state_; }
  EventSink& events() noexcept { return events_; }
  WindowHost& window() noexcept { return window_; }
  // Relay requests, the Tor bring-up and Argon2id: the waits of minutes.
  BlockingPool& blocking() noexcept { return *blocking_; }
  // Asynchronous commands and the tasks they start.
  BlockingPool& tasks() noexcept { return *tasks_; }

  // Keeps a long-lived thread (the watchdog, the receive loops) until the
  // application ends; it is asked to stop and joined then.
  void adopt_thread(std::jthread thread);

  // Keeps the lock on the data folder (one program per folder) until the
  // application ends, which for the program is the end of the process.
  void hold_instance_lock(platform::InstanceLock lock) { instance_lock_.emplace(std::move(lock)); }

 private:
  // Declared first, so it is let go last, after every thread has stopped.
  std::optional<platform::InstanceLock> instance_lock_;
  EventSink& events_;
  WindowHost& window_;
  AppState state_;
  // Destroyed in reverse order: threads first, then tasks (which may wait
  // on blocking jobs), then the blocking pool.
  std::unique_ptr<BlockingPool> blocking_;
  std::unique_ptr<BlockingPool> tasks_;
  std::mutex threads_mutex_;
  std::vector<std::jthread> threads_;
};

}  // namespace qv::app
