#include "custody/build_info.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "app/app_state.hpp"

namespace qv::custody {
namespace {

constexpr std::int64_t kDay = 86400;

const std::string kClockText =
    "Sistem saatin bu sürümün derleme tarihinden eski görünüyor — saat yanlış olabilir. Sürüm "
    "yaşı doğrulanamıyor.";

std::string short_text(int days) { return "Sürüm 0.8.19 · " + std::to_string(days) + " günlük"; }
std::string warn_text(int days) {
  return "Bu sürüm " + std::to_string(days) +
         " günlük. Otomatik güncelleme yok — ara sıra güncel sürümü kendin indirmen gerekir.";
}
std::string stale_text(int days) {
  return "Bu sürüm " + std::to_string(days) +
         " gündür güncellenmedi. vellmoran'ın otomatik güncelleme kanalı YOK — güvenlik "
         "düzeltmeleri sana ancak YENİ SÜRÜMÜ KENDİN İNDİRİRSEN ulaşır. İndirdiğin yerden güncel "
         "sürümü al ve imzasını doğrula.";
}

// A commit time that is not this build's: the age is counted from the
// moment the build was given, whatever it is.
constexpr std::int64_t kCommit = 1788704019;  // 2026-09-06 14:13:39 UTC

TEST(BuildInfo, LevelAndTextFollowTheAgeAndTheCaptureFlag) {
  struct Case {
    std::int64_t offset;  // seconds after the build moment
    std::int64_t age;
    std::string level, level_with_capture, text;
  };
  const Case cases[] = {
      {-1, -1, "clock", "clock", kClockText},
      {0, 0, "ok", "warn", short_text(0)},
      {kDay - 1, 0, "ok", "warn", short_text(0)},
      {89 * kDay, 89, "ok", "warn", short_text(89)},
      {90 * kDay - 1, 89, "ok", "warn", short_text(89)},
      {90 * kDay, 90, "warn", "warn", warn_text(90)},
      {179 * kDay, 179, "warn", "warn", warn_text(179)},
      {180 * kDay, 180, "stale", "stale", stale_text(180)},
      {-kDay, -1, "clock", "clock", kClockText},
      {-kDay - 1, -2, "clock", "clock", kClockText},
  };
  for (const Case& c : cases) {
    for (bool capture : {false, true}) {
      SCOPED_TRACE("offset " + std::to_string(c.offset) + (capture ? " with" : " without") +
                   " capture flag");
      const auto j = build_info_at(kCommit + c.offset, kCommit, capture);
      EXPECT_EQ(j.at("version"), "0.8.19");
      EXPECT_EQ(j.at("build_date"), "2026-09-06");
      EXPECT_EQ(j.at("age_days").get<std::int64_t>(), c.age);
      EXPECT_EQ(j.at("level"), capture ? c.level_with_capture : c.level);
      EXPECT_EQ(j.at("message"), capture ? c.text + std::string(kCaptureWarning) : c.text);
      EXPECT_EQ(j.size(), 5u);
    }
  }
}

TEST(BuildInfo, TheAgeAndDateComeFromTheCommitTimeGiven) {
  struct Case {
    std::int64_t built;
    std::int64_t now;
    const char* date;
    std::int64_t age;
    const char* level;
  };
  const Case cases[] = {
      // Today, from a commit of this morning and from one 100 days back.
      {1797292800, 1797292800 + 3600, "2026-12-15", 0, "ok"},
      {1797292800 - 100 * kDay, 1797292800, "2026-09-06", 100, "warn"},
      // The last second of a day and the first of the next.
      {1797292799, 1797292799 + 180 * kDay, "2026-12-14", 180, "stale"},
      {1797292800, 1797292799, "2026-12-15", -1, "clock"},
      // Leap days, a century that is no leap year, the epoch itself.
      {951782400, 951782400, "2000-02-29", 0, "ok"},
      {4107542400, 4107542400 + 89 * kDay, "2100-03-01", 89, "ok"},
      {0, 12 * kDay, "1970-01-01", 12, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.built);
    const auto j = build_info_at(c.now, c.built, false);
    EXPECT_EQ(j.at("build_date"), c.date);
    EXPECT_EQ(j.at("age_days").get<std::int64_t>(), c.age);
    EXPECT_EQ(j.at("level"), c.level);
  }
  EXPECT_EQ(build_date_of(-1), "1969-12-31");
}

TEST(BuildInfo, TheBuildsOwnMomentAgreesWithItsDateAndText) {
  // The moment lies on the date, and the short text names the version.
  const std::time_t moment = build_moment();
  std::tm utc{};
  ASSERT_NE(::gmtime_r(&moment, &utc), nullptr);
  char date[16];
  ASSERT_GT(std::strftime(date, sizeof date, "%F", &utc), 0u);
  const auto j = build_info_at(build_moment(), build_moment(), false);
  EXPECT_EQ(j.at("build_date"), std::string(date));
  EXPECT_EQ(j.at("message"), "Sürüm " + std::string(kBuildVersion) + " · 0 günlük");
  // Built from this source, not on a fixed day: no later than now, and not
  // before the project began.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LE(build_moment(), now);
  EXPECT_GT(build_moment(), 1735689600);  // 2025-01-01
  // The warning begins with a blank and its sign has no variation selector.
  EXPECT_EQ(kCaptureWarning.substr(0, 5), std::string_view(" \xE2\x9A\xA0 "));
}

TEST(BuildInfo, TheCommandReadsTheClockAndTheProcessFlag) {
  const bool before = app::capture_protection_failed.load();
  app::capture_protection_failed.store(true);
  const auto j = build_info();
  app::capture_protection_failed.store(before);
  const std::string message = j.at("message");
  EXPECT_TRUE(message.ends_with(kCaptureWarning));
  // Today is after the build moment on any machine that runs this test.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_EQ(j.at("age_days").get<std::int64_t>(), (now - build_moment()) / kDay);
  EXPECT_EQ(j.at("build_date"), build_date_of(build_moment()));
}

}  // namespace
}  // namespace qv::custody
