/*
 * Builds every shared cell of AppState with its starting value and runs the receive loops' start
 * once per process. Most cells come from `cell`, a fresh Cell<T> behind a shared_ptr. The flags
 * and counters are bare atomics, and the live chat uses a timed mutex. start_receive_loops_once
 * uses one atomic exchange on receive_loops_started to decide the single caller that runs
 * start_receive_loops.
 */
#include "app/app_state.hpp"

namespace qv::app {
namespace {

// Defaults to T{}, so optional cells start empty and vectors and maps start with no entries.
template <typename T>
Shared<T> cell(T initial = T{}) {
  return std::make_shared<Cell<T>>(std::move(initial));
}

}  // namespace

// Members are initialised in declaration order, which is the creation order
// of the cells.
AppState::AppState(std::uint64_t focus_lock_secs)
    : session(cell<std::optional<Session>>()),
      live_chat(std::make_shared<Cell<std::optional<LiveChat>, std::timed_mutex>>()),
      active_chat(cell<std::optional<std::uint8_t>>()),
      relay_addr(cell<std::optional<std::string>>()),
      receive_loops_started(std::make_shared<std::atomic<bool>>(false)),
      activity([focus_lock_secs] {
        // The immediately invoked lambda builds the counter cell with its defaults and stores the
        // lock.bin time, all inside the initialiser, so the const pointer is complete before the
        // constructor body.
        auto a = std::make_shared<ActivityCell>();
        a->focus_lock_secs.store(focus_lock_secs);
        return a;
      }()),
      partial_media(cell<PartialMedia>()),
      notice_queue(cell<std::vector<Notice>>()),
      memory_lock_note(cell<std::optional<std::string>>()),
      poll_timing_cell(cell<std::optional<PollTiming>>()),
      pending_invite(cell<std::optional<PendingInvite>>()),
      invite_token_counter(std::make_shared<std::atomic<std::uint64_t>>(1)),
      group_sessions(cell<std::vector<core::GroupSession>>()),
      unread_texts(cell<std::map<std::uint8_t, std::vector<UnreadText>>>()),
      deferred_checkpoints(std::make_shared<Cell<std::map<std::uint8_t, DeferredCheckpoint>>>()),
      sweep_misses(std::make_shared<Cell<std::map<std::uint8_t, SweepMissCount>>>()),
      pending_pair(cell<std::optional<PendingPairRequest>>()),
      pair_decision(cell<std::uint8_t>(kPairUndecided)),
      group_tick_counter(std::make_shared<std::atomic<std::uint64_t>>(0)),
      join_requests(cell<std::vector<JoinRequest>>()),
      pending_publish(cell<std::optional<PendingPublish>>()),
      name_change_requests(cell<std::vector<NameChangeRequest>>()),
      friend_requests(cell<std::vector<FriendRequest>>()),
      held_changes(cell<std::vector<HeldChange>>()),
      session_generation(std::make_shared<std::atomic<std::uint64_t>>(1)),
      chat_generation(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

bool start_receive_loops_once(AppState& state) {
  // exchange returns the old value: the first caller sees false and goes on; every later caller
  // sees true and returns false.
  if (state.receive_loops_started->exchange(true)) return false;
  // The flag stays set even when nothing is installed, so a start_receive_loops installed later is
  // never run through here.
  if (state.start_receive_loops) state.start_receive_loops();
  return true;
}

}  // namespace qv::app
