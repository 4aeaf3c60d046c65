#pragma once
// The session lock: the one routine that ends an unlocked session in memory.
//
// It empties, one cell at a time, every cell of the application state that
// holds account data or anything derived from it, wipes the keys and the
// group secrets, and leaves the process able to unlock again. The next
// unlock may open the decoy account, so nothing of this session may
// survive it: the open chat's keys included (a busy live chat is emptied
// by its holder when it lets go) and every warning queued for this session
// (app/notices.hpp). It touches no file and raises no event.

namespace qv::app {
class AppState;
}

namespace qv::custody {

// lock_session, in this order, each cell locked, changed and released
// before the next is taken:
//   session (emptied; the account's secrets and the key page are wiped, and
//     the session generation moves on, so warnings a task of this session
//     raises later are dropped), group_sessions (each wiped, then emptied),
//   join_requests, pending_publish, name_change_requests, friend_requests,
//   partial_media (no pieces, dropped count 0), unread_texts,
//   group_tick_counter (0), deferred_checkpoints, sweep_misses,
//   notice_queue (every warning of a session removed; those about the
//     machine stay for the next unlock), memory_lock_note, pending_pair,
//   pair_decision (undecided), active_chat, relay_addr,
//   live_chat (emptied when its lock is free now; otherwise marked so that
//     its holder empties it when it lets go; never waited for),
//   activity (last activity = the current tick).
// Left as they are: receive_loops_started, poll_timing_cell,
// pending_invite, invite_token_counter, tor_cell, the focus-lock seconds
// and the focus flag. Calling it again changes nothing further.
void lock_session(app::AppState& state);

}  // namespace qv::custody
