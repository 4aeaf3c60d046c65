// Warnings reported from many threads at once, and across session locks.
#include "app/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/app_state.hpp"
#include "app/app_test_support.hpp"
#include "custody/session_lock.hpp"

namespace qv::app {
namespace {

using testing::RecordingSink;

TEST(PushNoticeRace, ManyThreadsReportingOneTextRaiseItOnce) {
  RecordingSink sink;
  AppState state;
  RecentNotices recent;
  const auto now = RecentNotices::Clock::now();
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        detail::push_notice_at(sink, state, recent, "aynı uyarı", NoticeScope::machine(), now);
        detail::push_notice_at(sink, state, recent, "uyarı " + std::to_string(k % 20),
                               NoticeScope::machine(), now + std::chrono::milliseconds(i));
      }
    });
  }
  threads.clear();
  EXPECT_EQ(sink.named(event::error).size(), 21u);
  EXPECT_EQ(recent.size(), 21u);
  EXPECT_EQ(state.notice_queue->lock()->size(), kNoticeQueueLimit);
}

// Each warning names the session it was reported for; the locker tells the
// page "locked" after each lock, as the watchdog and the window do. The
// page must never hear a session's warning after that session's lock.
TEST(PushNoticeRace, NoWarningOfASessionReachesThePageAfterItsLock) {
  RecordingSink sink;
  AppState state;
  RecentNotices recent;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> counter{0};
  std::vector<std::jthread> reporters;
  for (int i = 0; i < 4; ++i) {
    reporters.emplace_back([&] {
      while (!done) {
        const NoticeScope scope = current_session_scope(state);
        // Distinct texts, so the minute's filter lets every one through.
        const std::string text =
            std::to_string(*scope.session) + "/" + std::to_string(counter.fetch_add(1));
        detail::push_notice_at(sink, state, recent, text, scope, RecentNotices::Clock::now());
      }
    });
  }
  std::jthread locker([&] {
    for (int i = 0; i < 300; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      const std::uint64_t ending = state.session_generation->load();
      custody::lock_session(state);
      sink.emit(event::locked, ending);
    }
    done = true;
  });
  locker.join();
  reporters.clear();

  std::set<std::uint64_t> ended;
  std::size_t warnings = 0;
  for (const auto& e : sink.events()) {
    if (e.name == event::locked) {
      ended.insert(e.payload.get<std::uint64_t>());
      continue;
    }
    ++warnings;
    const std::string text = e.payload.get<std::string>();
    const std::uint64_t session = std::stoull(text.substr(0, text.find('/')));
    EXPECT_FALSE(ended.contains(session)) << text << " after its session's lock";
  }
  EXPECT_GT(warnings, 0u);
  // And nothing of an ended session waits for the next unlock.
  for (const Notice& n : *state.notice_queue->lock()) {
    EXPECT_EQ(n.session, state.session_generation->load());
  }
}

}  // namespace
}  // namespace qv::app
