// The application state: initial values of its cells and the independence
// of the cells from each other and from the record.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "app/app_state.hpp"

namespace qv::app {
namespace {

TEST(AppState, CellsStartAsTheLockedStateHasThem) {
  AppState s(60);
  EXPECT_FALSE(s.session->lock()->has_value());
  EXPECT_FALSE(s.live_chat->lock()->has_value());
  EXPECT_FALSE(s.active_chat->lock()->has_value());
  EXPECT_FALSE(s.relay_addr->lock()->has_value());
  EXPECT_FALSE(s.receive_loops_started->load());
  EXPECT_EQ(s.activity->tick.load(), 0u);
  EXPECT_EQ(s.activity->last_activity.load(), 0u);
  EXPECT_EQ(s.activity->focus_lock_secs.load(), 60u);
  EXPECT_TRUE(s.activity->focused.load());
  EXPECT_FALSE(s.activity->touched.load());
  EXPECT_EQ(s.partial_media->lock()->assembler.dropped, 0u);
  EXPECT_TRUE(s.partial_media->lock()->assembler.pending.empty());
  EXPECT_TRUE(s.notice_queue->lock()->empty());
  EXPECT_FALSE(s.memory_lock_note->lock()->has_value());
  EXPECT_FALSE(s.poll_timing_cell->lock()->has_value());
  EXPECT_FALSE(s.pending_invite->lock()->has_value());
  EXPECT_EQ(s.invite_token_counter->load(), 1u);
  EXPECT_TRUE(s.group_sessions->lock()->empty());
  EXPECT_TRUE(s.unread_texts->lock()->empty());
  EXPECT_TRUE(s.deferred_checkpoints->lock()->empty());
  EXPECT_FALSE(s.pending_pair->lock()->has_value());
  EXPECT_EQ(*s.pair_decision->lock(), kPairUndecided);
  EXPECT_EQ(s.group_tick_counter->load(), 0u);
  EXPECT_TRUE(s.join_requests->lock()->empty());
  EXPECT_FALSE(s.pending_publish->lock()->has_value());
  EXPECT_TRUE(s.name_change_requests->lock()->empty());
  EXPECT_TRUE(s.friend_requests->lock()->empty());
  EXPECT_FALSE(s.tor_cell.lock()->has_value());
  EXPECT_EQ(AppState().activity->focus_lock_secs.load(), kDefaultFocusLockSecs);
}

TEST(AppState, InviteTokensAreHandedOutOnceEach) {
  AppState s;
  std::vector<std::future<std::vector<std::uint64_t>>> takers;
  for (int i = 0; i < 4; ++i) {
    takers.push_back(std::async(std::launch::async, [&] {
      std::vector<std::uint64_t> got;
      for (int k = 0; k < 1000; ++k) got.push_back(s.invite_token_counter->fetch_add(1));
      return got;
    }));
  }
  std::set<std::uint64_t> all;
  for (auto& t : takers) {
    for (auto v : t.get()) EXPECT_TRUE(all.insert(v).second) << v;
  }
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 4000u);
}

TEST(AppState, EachCellHasItsOwnLockAndOutlivesTheRecord) {
  std::shared_ptr<Cell<std::optional<std::string>>> kept;
  {
    AppState s;
    auto session = s.session->lock();  // holding one cell...
    // ...never blocks another (a task holding the session while the
    // dispatcher reads the relay address).
    auto relay = s.relay_addr->try_lock();
    ASSERT_TRUE(relay.has_value());
    **relay = "x.onion";
    EXPECT_TRUE(s.tor_cell.try_lock().has_value());
    EXPECT_TRUE(s.live_chat->try_lock().has_value());
    kept = s.relay_addr;
  }
  // A task that kept the cell still has it after the record is gone.
  EXPECT_EQ(kept->lock()->value_or(""), "x.onion");
}

}  // namespace
}  // namespace qv::app
