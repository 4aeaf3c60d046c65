/*
 * Reports how old this build is: the build moment stamped at compile time becomes a calendar date
 * and a whole-day age against the clock, and that age picks a level and a user-facing message.
 * build_info feeds build_info_at the live clock and the capture-protection flag, while
 * build_info_at takes both times as arguments.
 */
#include "custody/build_info.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include "app/app_state.hpp"
#include "build_stamp.hpp"  // generated at build time: QV_BUILD_MOMENT

namespace qv::custody {
namespace {

constexpr std::int64_t kDay = 86400;

// Division truncates toward zero, so negative seconds step down one more day: -1 gives 0 by
// division, then -1, the day before the epoch.
std::int64_t floor_days(std::int64_t seconds) {
  std::int64_t d = seconds / kDay;
  if (seconds % kDay != 0 && seconds < 0) --d;
  return d;
}

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
struct CivilDay {
  std::int64_t year;
  unsigned month, day;
};
// Counts from a year starting in March so the leap day falls last, in 400-year eras of 146097
// days; z = 0 becomes 719468, era 4, day-of-year 306, month 1, day 1, year 1970.
CivilDay civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : secs;
}

}  // namespace

std::int64_t build_moment() { return QV_BUILD_MOMENT; }

std::string build_date_of(std::int64_t moment) {
  const CivilDay c = civil_from_days(floor_days(moment));
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month,
                c.day);
  return text;
}

nlohmann::json build_info_at(std::int64_t now, std::int64_t built, bool capture_failed) {
  const std::int64_t age = floor_days(now - built);
  const std::string days = std::to_string(age);
  std::string level;
  std::string text;
  // Boundaries use the floored age: built one second after now gives -1 and "clock"; 89 days is
  // still fresh, 90 warns, 180 is stale.
  if (age < 0) {
    level = "clock";
    text =
        "Sistem saatin bu sürümün derleme tarihinden eski görünüyor — saat yanlış olabilir. "
        "Sürüm yaşı doğrulanamıyor.";
  } else if (age < 90) {
    level = capture_failed ? "warn" : "ok";
    text = "Sürüm " + std::string(kBuildVersion) + " · " + days + " günlük";
  } else if (age < 180) {
    level = "warn";
    text = "Bu sürüm " + days +
           " günlük. Otomatik güncelleme yok — ara sıra güncel sürümü kendin indirmen gerekir.";
  } else {
    level = "stale";
    text = "Bu sürüm " + days +
           " gündür güncellenmedi. vellmoran'ın otomatik güncelleme kanalı YOK — güvenlik "
           "düzeltmeleri sana ancak YENİ SÜRÜMÜ KENDİN İNDİRİRSEN ulaşır. İndirdiğin yerden "
           "güncel sürümü al ve imzasını doğrula.";
  }
  // Appended at every level, the clock case included.
  if (capture_failed) text += kCaptureWarning;
  return {{"version", kBuildVersion},
          {"build_date", build_date_of(built)},
          {"age_days", age},
          {"level", level},
          {"message", text}};
}

nlohmann::json build_info() {
  return build_info_at(unix_now(), build_moment(), app::capture_protection_failed.load());
}

}  // namespace qv::custody
