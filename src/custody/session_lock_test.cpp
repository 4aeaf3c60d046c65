// lock_session over a fully filled application state.
#include "custody/session_lock.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "app/app_state.hpp"
#include "app/notices.hpp"
#include "core/group_session.hpp"
#include "custody/test_support.hpp"
#include "platform/process.hpp"

namespace qv::custody {
namespace {

using namespace testing;
using namespace app::testing;

// Builds a group session in the given slot and gives it a group secret, so the lock has secret
// material to wipe in each group before it empties the list.
core::GroupSession a_group(std::uint8_t slot) {
  core::GroupSession g = core::new_group_session(slot, 3, filled(0x61), filled(0x62), 0, filled(1));
  g.group_secret.emplace(filled(0x63));
  return g;
}

// Each cell: how the open session leaves it, and what a lock must make of
// it. `kept` cells must come through the lock as they were.
struct CellCase {
  // Printed with a failed expectation, so the failing cell is named.
  const char* name;
  // Puts the cell in the state an open session leaves it in; every fill runs before the single
  // lock, so no case may undo another's.
  std::function<void(app::AppState&)> fill;
  // True when the cell is as the lock must leave it; for a kept cell, that means the value its
  // fill wrote.
  std::function<bool(app::AppState&)> locked_state;
};

// One case per cell of the application state: first the cells lock_session empties or resets, then
// those it must leave alone.
std::vector<CellCase> cell_cases() {
  using app::AppState;
  return {
      {"session",
       [](AppState& s) {
         // The session holds the watched key page, which the test later checks was zeroed before
         // the session went.
         s.session->lock()->emplace(
             make_session(account_named("r.onion", 1), filled(2), filled(3), watched_page()));
       },
       [](AppState& s) { return !s.session->lock()->has_value(); }},
      {"group_sessions",
       [](AppState& s) {
         // Two groups, so the wipe is seen to cover more than the first.
         s.group_sessions->lock()->push_back(a_group(0));
         s.group_sessions->lock()->push_back(a_group(1));
       },
       [](AppState& s) { return s.group_sessions->lock()->empty(); }},
      {"join_requests",
       [](AppState& s) {
         s.join_requests->lock()->push_back({4, filled(5)});
       },
       [](AppState& s) { return s.join_requests->lock()->empty(); }},
      {"pending_publish", [](AppState& s) { s.pending_publish->lock()->emplace(); },
       [](AppState& s) { return !s.pending_publish->lock()->has_value(); }},
      {"name_change_requests",
       [](AppState& s) {
         s.name_change_requests->lock()->push_back({filled(6), 2, "Ayşe"});
       },
       [](AppState& s) { return s.name_change_requests->lock()->empty(); }},
      {"friend_requests", [](AppState& s) { s.friend_requests->lock()->emplace_back(); },
       [](AppState& s) { return s.friend_requests->lock()->empty(); }},
      {"partial_media",
       [](AppState& s) {
         // One guard is held across both changes, so nothing else sees the media half filled.
         auto media = s.partial_media->lock();
         media->assembler.dropped = 3;
         // One pending piece and a dropped count of 3; the locked state asks for both to be back
         // at 0 and empty.
         media->assembler.pending[{2, crypto::Array<16>{}}].pieces.emplace(0,
                                                                           crypto::SecretBytes(4));
       },
       [](AppState& s) {
         auto media = s.partial_media->lock();
         return media->assembler.dropped == 0 && media->assembler.pending.empty();
       }},
      {"unread_texts", [](AppState& s) { (*s.unread_texts->lock())[5].emplace_back(); },
       [](AppState& s) { return s.unread_texts->lock()->empty(); }},
      {"group_tick_counter", [](AppState& s) { s.group_tick_counter->store(41); },
       [](AppState& s) { return s.group_tick_counter->load() == 0; }},
      {"deferred_checkpoints",
       [](AppState& s) {
         (*s.deferred_checkpoints->lock())[7] = {crypto::SecretBytes(crypto::Bytes(8, 1)),
                                                 crypto::SecretBytes(crypto::Bytes(8, 2))};
       },
       [](AppState& s) { return s.deferred_checkpoints->lock()->empty(); }},
      {"sweep_misses",
       [](AppState& s) {
         (*s.sweep_misses->lock())[3] = {crypto::SecretBytes(crypto::Bytes(8, 1)), 9};
       },
       [](AppState& s) { return s.sweep_misses->lock()->empty(); }},
      {"notice_queue",
       [](AppState& s) {
         // One warning per scope: the session's must be dropped by the lock, the machine's must
         // stay for the next unlock.
         app::queue_notice(s, "oturumun uyarısı", app::current_session_scope(s));
         app::queue_notice(s, "makinenin uyarısı", app::NoticeScope::machine());
       },
       // The machine's warning waits for the next unlock; the session's is gone.
       [](AppState& s) {
         // The queue must hold exactly the machine's warning, with nothing of the session's left
         // beside it.
         return *s.notice_queue->lock() == std::vector<app::Notice>{{"makinenin uyarısı", {}}};
       }},
      {"memory_lock_note", [](AppState& s) { *s.memory_lock_note->lock() = "not"; },
       [](AppState& s) { return !s.memory_lock_note->lock()->has_value(); }},
      {"pending_pair", [](AppState& s) { s.pending_pair->lock()->emplace(); },
       [](AppState& s) { return !s.pending_pair->lock()->has_value(); }},
      {"pair_decision", [](AppState& s) { *s.pair_decision->lock() = app::kPairApprove; },
       [](AppState& s) { return *s.pair_decision->lock() == app::kPairUndecided; }},
      {"active_chat", [](AppState& s) { *s.active_chat->lock() = 4; },
       [](AppState& s) { return !s.active_chat->lock()->has_value(); }},
      {"relay_addr", [](AppState& s) { *s.relay_addr->lock() = "r.onion"; },
       [](AppState& s) { return !s.relay_addr->lock()->has_value(); }},
      {"live_chat",
       [](AppState& s) { s.live_chat->lock()->emplace(qv::custody::testing::a_live_chat()); },
       [](AppState& s) { return !s.live_chat->lock()->has_value(); }},
      {"activity",
       [](AppState& s) {
         // tick 500 and last_activity 20: the lock copies the tick, so last_activity reads 500
         // afterwards, while focus_lock_secs 60 and the unfocused flag must come through
         // unchanged.
         s.activity->tick.store(500);
         s.activity->last_activity.store(20);
         s.activity->focus_lock_secs.store(60);
         s.activity->focused.store(false);
       },
       [](AppState& s) {
         return s.activity->last_activity.load() == 500 && s.activity->tick.load() == 500 &&
                s.activity->focus_lock_secs.load() == 60 && !s.activity->focused.load();
       }},
      // Kept across the lock.
      {"receive_loops_started", [](AppState& s) { s.receive_loops_started->store(true); },
       [](AppState& s) { return s.receive_loops_started->load(); }},
      {"poll_timing_cell", [](AppState& s) { s.poll_timing_cell->lock()->emplace(); },
       [](AppState& s) { return s.poll_timing_cell->lock()->has_value(); }},
      {"pending_invite",
       [](AppState& s) {
         // An invite for slot 3 with token 9, expected intact after the lock.
         s.pending_invite->lock()->emplace(app::PendingInvite{3, 9});
       },
       [](AppState& s) {
         auto p = s.pending_invite->lock();
         return p->has_value() && (*p)->slot_index == 3 && (*p)->token == 9;
       }},
      {"invite_token_counter", [](AppState& s) { s.invite_token_counter->store(12); },
       [](AppState& s) { return s.invite_token_counter->load() == 12; }},
  };
}

// Fills every cell at once, locks once, checks each cell, then locks again to show a second call
// changes nothing.
TEST(SessionLock, EveryCellIsLeftAsTheLockedStateHasIt) {
  app::AppState state;
  const auto cases = cell_cases();
  for (const CellCase& c : cases) c.fill(state);
  // Taken before the lock, so the test can show the generation moved on.
  const std::uint64_t generation = state.session_generation->load();
  // The ended session's scope, captured while it is still current, so a late warning can be raised
  // with it afterwards.
  const app::NoticeScope ended = app::current_session_scope(state);

  lock_session(state);
  for (const CellCase& c : cases) EXPECT_TRUE(c.locked_state(state)) << c.name;
  // The key page was zeroed before it went.
  EXPECT_TRUE(std::ranges::all_of(watched_page_bytes(), [](std::uint8_t b) { return b == 0; }));
  // Freed only after the page bytes have been read.
  release_watch();
  // A warning the ended session's tasks raise late is not kept.
  EXPECT_GT(state.session_generation->load(), generation);
  // queue_notice answers false for a scope whose generation has passed, so the late warning is not
  // queued.
  EXPECT_FALSE(app::queue_notice(state, "geç kalan uyarı", ended));

  // Locking again finds everything locked and changes nothing.
  lock_session(state);
  // Every cell must still read as locked after the second call.
  for (const CellCase& c : cases) EXPECT_TRUE(c.locked_state(state)) << c.name << " (twice)";
  // Taking the notices yields only the machine's warning, which survived both locks.
  EXPECT_EQ(app::take_notices(state), std::vector<std::string>{"makinenin uyarısı"});
}

TEST(SessionLock, ABusyLiveChatIsEmptiedWhenItsHolderLetsGo) {
  app::AppState state;
  state.live_chat->lock()->emplace(qv::custody::testing::a_live_chat());
  std::promise<void> holding, locked;
  // The holder takes the chat's lock and keeps it until the test has called lock_session.
  auto holder = std::async(std::launch::async, [&] {
    auto chat = state.live_chat->lock();
    holding.set_value();
    locked.get_future().wait();
    // Still held: the lock did not wait and did not take it away.
    return chat->has_value();
  });
  // Waiting here makes sure the chat is held when the lock runs, so try_lock fails and the chat is
  // only marked to be emptied.
  holding.get_future().wait();
  lock_session(state);  // returns although the chat is held
  EXPECT_FALSE(state.session->lock()->has_value());
  // Lets the holder go; dropping its guard is what empties the chat.
  locked.set_value();
  // While the holder kept its guard, the chat was still there: the lock neither waited for it nor
  // took it away.
  EXPECT_TRUE(holder.get());
  // The mark was used up by the holder's release, so no empty is still owed.
  EXPECT_FALSE(state.live_chat->empty_pending());  // the holder's release emptied it
  // The holder has let go, so the lock is free now and the chat is seen empty.
  auto chat = state.live_chat->try_lock();
  ASSERT_TRUE(chat.has_value());
  EXPECT_FALSE((*chat)->has_value());
}

}  // namespace
}  // namespace qv::custody
