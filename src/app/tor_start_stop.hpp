#pragma once
// What lets a wipe stop a start of Tor at once and keep Tor out of the
// folders it is destroying.
//
// A start of Tor (relay/tor_start.hpp) registers itself and gets a stop
// token, which its bring-up watches between its steps and during its
// waits. A wipe stops the start under way, and every start is refused
// while a wipe runs. Only a start may launch tor, store it, learn its port
// or write tor-kip, and it asks may_proceed first, holding tor_cell's lock
// across the question and the act. The wipe marks itself begun before it
// takes tor_cell to end the tor held there, so every tor a start may have
// launched is in the cell by then (and ended there), and no start launches
// or writes anything afterwards until the wipe is over.
//
// Its own mutex is a leaf: taken under tor_cell (may_proceed) or alone,
// never with another lock taken under it.

#include <mutex>
#include <stop_token>

namespace qv::app {

class TorStartStop {
 public:
  // A start begins: the token it watches. Already triggered while a wipe
  // runs. Starts run one at a time (tor_start_turns), so the last one
  // registered is the one under way.
  std::stop_token begin_start() {
    std::lock_guard l(m_);
    current_ = std::stop_source();
    if (wipes_ > 0) current_.request_stop();
    return current_.get_token();
  }

  // Whether the start holding `token` may still launch or store anything:
  // it was not stopped and no wipe runs. Asked under tor_cell's lock.
  bool may_proceed(const std::stop_token& token) const {
    std::lock_guard l(m_);
    return wipes_ == 0 && !token.stop_requested();
  }

  // A wipe begins: the start under way is stopped, and starts are refused
  // until the matching end_wipe.
  void begin_wipe() {
    std::lock_guard l(m_);
    ++wipes_;
    current_.request_stop();
  }
  void end_wipe() {
    std::lock_guard l(m_);
    --wipes_;
  }

 private:
  mutable std::mutex m_;
  std::stop_source current_{std::nostopstate};
  int wipes_ = 0;
};

// Holds a wipe's mark for its scope.
class TorWipeScope {
 public:
  explicit TorWipeScope(TorStartStop& stop) : stop_(stop) { stop_.begin_wipe(); }
  ~TorWipeScope() { stop_.end_wipe(); }
  TorWipeScope(const TorWipeScope&) = delete;
  TorWipeScope& operator=(const TorWipeScope&) = delete;

 private:
  TorStartStop& stop_;
};

}  // namespace qv::app
