// The notice queue: at most 16 distinct texts, and no warning of an ended
// session reaching the next one.
#include "app/notices.hpp"

#include <gtest/gtest.h>

#include "app/app_state.hpp"

namespace qv::app {
namespace {

TEST(Notices, TheQueueKeepsSixteenDistinctTextsInOrder) {
  AppState state;
  const NoticeScope now = current_session_scope(state);
  EXPECT_TRUE(queue_notice(state, "a", now));
  EXPECT_FALSE(queue_notice(state, "a", NoticeScope::machine()));  // a repeat, whatever its scope
  for (int i = 1; i < 16; ++i) EXPECT_TRUE(queue_notice(state, "t" + std::to_string(i), now));
  EXPECT_FALSE(queue_notice(state, "seventeenth", NoticeScope::machine()));
  const auto texts = take_notices(state);
  ASSERT_EQ(texts.size(), 16u);
  EXPECT_EQ(texts.front(), "a");
  EXPECT_EQ(texts.back(), "t15");
  EXPECT_TRUE(take_notices(state).empty());  // taking empties the queue
}

TEST(Notices, AWarningOfAnEndedSessionNeverReachesTheNextOne) {
  AppState state;
  const NoticeScope old_session = current_session_scope(state);
  queue_notice(state, "eski oturumun uyarısı", old_session);
  queue_notice(state, "makinenin uyarısı", NoticeScope::machine());
  append_notice(state, "eski oturumun kendi uyarısı", old_session);

  // The session ends: the generation moves on and the lock drops the
  // session's warnings.
  state.session_generation->fetch_add(1);
  drop_session_notices(state);
  // A task of the old session that reports late is not heard either.
  EXPECT_FALSE(queue_notice(state, "geç kalan uyarı", old_session));
  append_notice(state, "geç kalan kendi uyarısı", old_session);

  const NoticeScope next = current_session_scope(state);
  queue_notice(state, "yeni oturumun uyarısı", next);
  EXPECT_EQ(take_notices(state),
            (std::vector<std::string>{"makinenin uyarısı", "yeni oturumun uyarısı"}));
}

TEST(Notices, TakingSkipsWhatSlippedPastTheLock) {
  // Even a warning left in the queue under an older generation (the lock's
  // sweep is the first guard, this the second) is not handed out.
  AppState state;
  state.notice_queue->lock()->push_back({"eski", 1});
  state.notice_queue->lock()->push_back({"makine", std::nullopt});
  state.session_generation->store(2);
  state.notice_queue->lock()->push_back({"güncel", 2});
  EXPECT_EQ(take_notices(state), (std::vector<std::string>{"makine", "güncel"}));
  EXPECT_TRUE(state.notice_queue->lock()->empty());
}

}  // namespace
}  // namespace qv::app
