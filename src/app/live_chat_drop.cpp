#include "app/live_chat_drop.hpp"

namespace qv::app {

void drop_live_chat(LiveChatCell& cell) { cell.lock()->reset(); }

bool drop_live_chat_within(LiveChatCell& cell, std::chrono::steady_clock::duration limit) {
  using Clock = std::chrono::steady_clock;
  if (limit <= Clock::duration::zero()) {
    auto held = cell.try_lock();
    if (!held) return false;
    (*held)->reset();
    return true;
  }
  // A deadline past the clock's end is no deadline. Half the room left is
  // the test, so the timed wait's own reading of the clock, a moment later,
  // cannot overflow either.
  if (limit >= (Clock::time_point::max() - Clock::now()) / 2) {
    drop_live_chat(cell);
    return true;
  }
  auto held = cell.try_lock_for(limit);
  if (!held) return false;
  (*held)->reset();
  return true;
}

bool drop_live_chat_blocking(LiveChatCell& cell) {
  if (auto held = cell.try_lock()) {
    (*held)->reset();
    return true;
  }
  return drop_live_chat_within(cell, kBlockingDropLimit);
}

}  // namespace qv::app
