#pragma once
// Emptying the open chat from outside its holder: after a lock (the
// watchdog, the window handlers, a deputy's wipe), when the chat's own
// task may still hold it.

#include <chrono>
#include <mutex>
#include <optional>

#include "app/cell.hpp"
#include "app/cell_records.hpp"

namespace qv::app {

using LiveChatCell = Cell<std::optional<LiveChat>, std::timed_mutex>;

// drop_live_chat: waits for the live chat's lock, however long, then
// empties the cell.
void drop_live_chat(LiveChatCell& cell);

// drop_live_chat_within: the same, waiting at most `limit` (a limit past
// what the clock can hold is no limit; zero or less only tries). True when
// the cell was emptied; false when the limit passed first, the cell left
// as it was.
bool drop_live_chat_within(LiveChatCell& cell, std::chrono::steady_clock::duration limit);

// The limit of the window and exit handlers, which block the main thread.
inline constexpr std::chrono::seconds kBlockingDropLimit{3};

// drop_live_chat_blocking: empties the cell at once when its lock is free,
// else waits up to 3 seconds on the calling thread. True when emptied.
bool drop_live_chat_blocking(LiveChatCell& cell);

}  // namespace qv::app
