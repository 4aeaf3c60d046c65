#include "custody/build_info.hpp"

#include <chrono>
#include <string>

#include "main/app_state.hpp"

namespace qv::custody {
namespace {

constexpr std::int64_t kDay = 86400;

std::int64_t floor_days(std::int64_t seconds) {
  std::int64_t d = seconds / kDay;
  if (seconds % kDay != 0 && seconds < 0) --d;
  return d;
}

std::int64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : secs;
}

}  // namespace

nlohmann::json build_info_at(std::int64_t now, bool capture_failed) {
  const std::int64_t age = floor_days(now - kBuildMoment);
  const std::string days = std::to_string(age);
  std::string level;
  std::string text;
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
  if (capture_failed) text += kCaptureWarning;
  return {{"version", kBuildVersion},
          {"build_date", kBuildDate},
          {"age_days", age},
          {"level", level},
          {"message", text}};
}

nlohmann::json build_info() {
  return build_info_at(unix_now(), app::capture_protection_failed.load());
}

}  // namespace qv::custody
