#include "custody/session_lock.hpp"

#include "app/app_state.hpp"
#include "app/notices.hpp"

namespace qv::custody {

void lock_session(app::AppState& state) {
  {
    auto session = state.session->lock();
    // Moved on under the session lock: a task reads the generation under
    // it when it starts, so it either sees this session's or the next one.
    state.session_generation->fetch_add(1);
    session->reset();  // wipes the account's secrets and the key page
  }
  {
    auto groups = state.group_sessions->lock();
    for (core::GroupSession& g : *groups) core::drop_group_session(g);
    groups->clear();
  }
  state.join_requests->lock()->clear();
  state.pending_publish->lock()->reset();
  state.name_change_requests->lock()->clear();
  // Kept by the lock in one description of it; a request kept across the
  // lock would appear after the next unlock, which may be the decoy's.
  state.friend_requests->lock()->clear();
  *state.partial_media->lock() = app::PartialMedia{};
  state.unread_texts->lock()->clear();
  state.group_tick_counter->exchange(0);
  state.deferred_checkpoints->lock()->clear();
  state.sweep_misses->lock()->clear();
  app::drop_session_notices(state);
  state.memory_lock_note->lock()->reset();
  state.pending_pair->lock()->reset();
  *state.pair_decision->lock() = app::kPairUndecided;
  state.active_chat->lock()->reset();
  state.relay_addr->lock()->reset();
  // Never waits: a chat held by another task is emptied by that task when
  // it lets go (or by the next taker, if it let go just now).
  if (auto live = state.live_chat->try_lock()) {
    (*live)->reset();
  } else {
    state.live_chat->empty_on_release();
  }
  state.activity->last_activity.store(state.activity->tick.load());
}

}  // namespace qv::custody
