#pragma once
// Starts of Tor take turns, and a caller that waited for someone else's
// start shares how it ended.
//
// Two starts must never overlap: both would launch a tor on one data folder
// (the second deletes the first one's cookie and rewrites its control
// file). A start that failed has just tried every way there is, for up to
// several minutes; a caller that was waiting for it (the page starts Tor
// after an unlock and again before a pairing) answers with that failure at
// once instead of beginning the same attempts again. A start begins anew
// only for a caller that finds none running: the user asking again.
//
// Its mutex is a leaf, held only to look at and change the turn, never
// while a start runs.

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qv::app {

class TorStartTurns {
 public:
  // Runs `start` (returning std::expected<T, std::string>) as this caller's
  // own start when none is running, and answers what it answered. While
  // another start runs, waits for it to end: when it failed, its error is
  // the answer and `start` is not run; when it succeeded (or ended by an
  // exception), this caller takes its own turn as above, which finds the
  // running tor.
  template <typename Start>
  auto run(Start&& start) -> decltype(start()) {
    std::unique_lock lock(mutex_);
    while (current_) {
      const std::shared_ptr<Run> awaited = current_;
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return awaited->done; });
      --waiting_;
      if (awaited->failure) return std::unexpected(*awaited->failure);
    }
    const auto mine = std::make_shared<Run>();
    current_ = mine;
    lock.unlock();

    std::optional<std::string> failure;
    try {
      auto answer = std::forward<Start>(start)();
      if (!answer) failure = answer.error();
      finish(mine, std::move(failure));
      return answer;
    } catch (...) {
      // No answer to share: whoever waited starts on its own.
      finish(mine, std::nullopt);
      throw;
    }
  }

  // Waits until `n` callers wait for a running start (for tests that must
  // know a caller waits before the start ends).
  void wait_for_waiting(std::size_t n) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= n; });
  }

 private:
  struct Run {
    bool done = false;
    std::optional<std::string> failure;
  };

  void finish(const std::shared_ptr<Run>& run, std::optional<std::string> failure) {
    std::lock_guard lock(mutex_);
    run->done = true;
    run->failure = std::move(failure);
    if (current_ == run) current_.reset();
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::shared_ptr<Run> current_;  // the start running, none between starts
  std::size_t waiting_ = 0;
};

}  // namespace qv::app
