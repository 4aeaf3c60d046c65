// Background warnings: at most one "qv-error" a minute per text, kept for
// the next unlock, and nothing of an ended session; and the events whose
// names are built in.
#include "app/events.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/app_state.hpp"
#include "app/app_test_support.hpp"

namespace qv::app {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSink;
using Clock = RecentNotices::Clock;

// push_notice over its own table and clock, reported from the machine's
// scope unless told otherwise.
struct NoticeRig {
  RecordingSink sink;
  AppState state;
  RecentNotices recent;
  Clock::time_point start = Clock::now();

  void report(const std::string& text, Clock::duration at,
              NoticeScope scope = NoticeScope::machine()) {
    detail::push_notice_at(sink, state, recent, text, scope, start + at);
  }
  std::vector<std::string> raised() const {
    std::vector<std::string> out;
    for (auto& e : sink.named(event::error)) out.push_back(e.payload.get<std::string>());
    return out;
  }
  std::size_t queued() { return state.notice_queue->lock()->size(); }
};

TEST(PushNotice, RepeatsWithinAMinuteAreDroppedOnTheMonotonicClock) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Clock::duration>> reports;
    std::vector<std::string> raised;
    std::size_t queued;
  };
  const std::vector<Case> cases = {
      {"same text 10 s apart", {{"a", 0s}, {"a", 10s}}, {"a"}, 1},
      {"same text at 0 s and 60 s", {{"a", 0s}, {"a", 60s}}, {"a", "a"}, 1},
      {"just short of a minute", {{"a", 0s}, {"a", 60s - 1ns}}, {"a"}, 1},
      {"two texts in one second", {{"a", 0s}, {"b", 0s}}, {"a", "b"}, 2},
      // The minute runs from the last raise, not from the first report.
      {"a dropped repeat does not restart the minute",
       {{"a", 0s}, {"a", 30s}, {"a", 60s}},
       {"a", "a"},
       1},
      {"a raise restarts it",
       {{"a", 0s}, {"a", 60s}, {"a", 100s}, {"a", 120s}},
       {"a", "a", "a"},
       1},
      // Another thread's report, stamped a moment after ours, was stored
      // first: it counts as less than a minute ago.
      {"a stored time later than now", {{"a", 5s}, {"a", 0s}}, {"a"}, 1},
      {"texts differ by one byte", {{"uyarı", 0s}, {"uyarı ", 1s}}, {"uyarı", "uyarı "}, 2},
  };
  for (const Case& c : cases) {
    NoticeRig rig;
    for (auto& [text, at] : c.reports) rig.report(text, at);
    EXPECT_EQ(rig.raised(), c.raised) << c.name;
    EXPECT_EQ(rig.queued(), c.queued) << c.name;
  }
}

TEST(PushNotice, SeventeenTextsAreAllRaisedAndTheFirstSixteenWaitForTheUnlock) {
  NoticeRig rig;
  for (int i = 0; i < 17; ++i) rig.report("uyarı " + std::to_string(i), 0s);
  EXPECT_EQ(rig.raised().size(), 17u);
  const auto notices = take_notices(rig.state);
  ASSERT_EQ(notices.size(), 16u);
  EXPECT_EQ(notices.front(), "uyarı 0");
  EXPECT_EQ(notices.back(), "uyarı 15");
}

TEST(PushNotice, OldEntriesAreSweptOnlyPastSixtyFourAndOnlyWhenAMinuteOld) {
  NoticeRig rig;
  for (int i = 0; i < 65; ++i) rig.report("t" + std::to_string(i), 0s);
  EXPECT_EQ(rig.recent.size(), 65u);
  // The 66th report within the minute sweeps but finds nothing old.
  rig.report("t65", 59s);
  EXPECT_EQ(rig.recent.size(), 66u);
  // A minute on, the next report empties the table of every old entry and
  // keeps only its own (and t65, raised 1 s before the minute was up).
  rig.report("new", 60s);
  EXPECT_EQ(rig.recent.size(), 2u);
  // Swept texts may be raised again at once.
  rig.report("t0", 60s);
  EXPECT_EQ(rig.raised().back(), "t0");
  // At 64 entries or fewer nothing is swept, however old.
  NoticeRig small;
  for (int i = 0; i < 64; ++i) small.report("t" + std::to_string(i), 0s);
  small.report("late", 3600s);
  EXPECT_EQ(small.recent.size(), 65u);
}

TEST(PushNotice, ARepeatDroppedAfterALockIsNotQueuedEither) {
  NoticeRig rig;
  rig.report("makine uyarısı", 0s);
  // The lock takes the queue's session warnings; the machine's would stay,
  // so empty the queue by hand as an unlock does.
  take_notices(rig.state);
  rig.report("makine uyarısı", 10s);
  EXPECT_EQ(rig.queued(), 0u);
  EXPECT_EQ(rig.raised().size(), 1u);
}

TEST(PushNotice, AWarningOfAnEndedSessionIsNeitherRaisedNorQueuedNorRemembered) {
  NoticeRig rig;
  const NoticeScope ended = current_session_scope(rig.state);
  rig.state.session_generation->fetch_add(1);  // what the session lock does
  rig.report("eski oturumun uyarısı", 0s, ended);
  EXPECT_TRUE(rig.raised().empty());
  EXPECT_EQ(rig.queued(), 0u);
  // The next session's own report of the same text is heard at once.
  rig.report("eski oturumun uyarısı", 1s, current_session_scope(rig.state));
  EXPECT_EQ(rig.raised(), std::vector<std::string>{"eski oturumun uyarısı"});
  EXPECT_EQ(take_notices(rig.state), std::vector<std::string>{"eski oturumun uyarısı"});
}

TEST(PushNotice, TheProcessTableIsSharedAndTheRealClockIsUsed) {
  testing::TestApp t;
  const std::string text = "süreç tablosu sınaması";
  push_notice(t.app(), text, NoticeScope::machine());
  push_notice(t.app(), text, current_session_scope(t.state()));
  EXPECT_EQ(t.sink.named(event::error).size(), 1u);
  // Another application in this process shares the table.
  testing::TestApp other;
  push_notice(other.app(), text, NoticeScope::machine());
  EXPECT_TRUE(other.sink.named(event::error).empty());
  EXPECT_EQ(take_notices(t.state()), std::vector<std::string>{text});
}

TEST(Events, TheFourteenNamesAreDistinctAndCarryTheirPrefix) {
  std::set<std::string_view> names(event::all.begin(), event::all.end());
  EXPECT_EQ(names.size(), 14u);
  for (auto n : event::all) {
    EXPECT_TRUE(n.starts_with("qv-")) << n;
    EXPECT_EQ(n.find_first_not_of("qv-abcdefghijklmnopqrstuvwxyz"), std::string_view::npos) << n;
  }
  EXPECT_EQ(kLockedPrefix, "oturum kilitlendi \xE2\x80\x94 ");  // U+2014
}

TEST(Events, DeputyWipedAndGroupsChangedCarryTheirPayloads) {
  testing::TestApp t;
  emit_deputy_wiped(t.app(), {"hesap silindi"});
  emit_deputy_wiped(t.app(), {"hesap silindi", "tor klasörü kaldı"});
  emit_groups_changed(t.app());
  const auto events = t.sink.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "qv-deputy-wiped");
  EXPECT_EQ(events[0].payload, nlohmann::json::array({"hesap silindi"}));
  EXPECT_EQ(events[1].payload, nlohmann::json::array({"hesap silindi", "tor klasörü kaldı"}));
  EXPECT_EQ(events[2].name, "qv-groups-changed");
  EXPECT_TRUE(events[2].payload.is_null());
}

}  // namespace
}  // namespace qv::app
