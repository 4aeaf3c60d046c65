#pragma once
// The version banner: how old this build is.
//
// The program has no automatic update channel, so the page shows the age
// of the build on its opening screen, and a stronger warning the older it
// gets. The same message carries the warning that the window could not be
// kept out of screen captures (on X11 and Wayland there is no way to ask
// for that, so a Linux build always carries it once the shell has tried).

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::custody {

// Fixed when the program is built; they must agree with each other (a test
// checks that the moment falls on the date) and with the short level text.
inline constexpr std::string_view kBuildVersion = "0.8.19";
inline constexpr std::string_view kBuildDate = "2026-09-06";
inline constexpr std::int64_t kBuildMoment = 1788704019;  // 14:13:39 UTC on kBuildDate

// Appended to every level's text when screen-capture exclusion failed.
inline constexpr std::string_view kCaptureWarning =
    " ⚠ EKRAN-YAKALAMA KORUMASI KURULAMADI: başka bir program bu pencerenin görüntüsünü "
    "alabilir (X11 ve Wayland bir pencereyi ekran yakalamadan dışlamanın yolunu sunmuyor). "
    "Hassas bir sohbet için ekran paylaşımını ve uzaktan erişim araçlarını kapat.";

// build_info: {"version", "build_date", "age_days", "level", "message"}
// for the wall clock now and the process-wide capture flag. Never fails.
nlohmann::json build_info();

// The same answer for `now` (Unix seconds; a clock before 1970 is passed
// as 0) and the given capture flag. age_days is the floor of
// (now − kBuildMoment) / 86400, negative before the build moment; level
// "clock" below 0 days, "ok" to 89 ("warn" with the capture flag), "warn"
// from 90, "stale" from 180.
nlohmann::json build_info_at(std::int64_t now, bool capture_failed);

}  // namespace qv::custody
