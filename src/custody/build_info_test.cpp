#include "custody/build_info.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "main/app_state.hpp"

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
      const auto j = build_info_at(kBuildMoment + c.offset, capture);
      EXPECT_EQ(j.at("version"), "0.8.19");
      EXPECT_EQ(j.at("build_date"), "2026-09-06");
      EXPECT_EQ(j.at("age_days").get<std::int64_t>(), c.age);
      EXPECT_EQ(j.at("level"), capture ? c.level_with_capture : c.level);
      EXPECT_EQ(j.at("message"), capture ? c.text + std::string(kCaptureWarning) : c.text);
      EXPECT_EQ(j.size(), 5u);
    }
  }
}

TEST(BuildInfo, TheConstantsAgree) {
  // The build moment lies on the build date, and the short text names the
  // version.
  const std::time_t moment = kBuildMoment;
  std::tm utc{};
  ASSERT_NE(::gmtime_r(&moment, &utc), nullptr);
  char date[16];
  ASSERT_GT(std::strftime(date, sizeof date, "%F", &utc), 0u);
  EXPECT_EQ(std::string(date), kBuildDate);
  EXPECT_EQ(build_info_at(kBuildMoment, false).at("message"),
            "Sürüm " + std::string(kBuildVersion) + " · 0 günlük");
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
  EXPECT_EQ(j.at("age_days").get<std::int64_t>(), (now - kBuildMoment) / kDay);
}

}  // namespace
}  // namespace qv::custody
