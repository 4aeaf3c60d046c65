#pragma once
// The version banner: how old this build is.
//
// The program has no automatic update channel, so the page shows the age
// of the build on its opening screen, and a stronger warning the older it
// gets. The same message carries the warning that the window could not be
// kept out of screen captures (on X11 and Wayland there is no way to ask
// for that, so a Linux build always carries it once the shell has tried).

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::custody {

// The version is written here; the build's moment is read from the source
// when the program is built (the commit time of HEAD, or SOURCE_DATE_EPOCH
// when it is set; see cmake/build_stamp.cmake), and the build date is that
// moment's day in UTC, so the two always agree.
inline constexpr std::string_view kBuildVersion = "0.8.19";

// The build's moment in Unix seconds.
std::int64_t build_moment();

// "YYYY-MM-DD": the UTC day of a moment in Unix seconds (proleptic
// Gregorian calendar; moments before 1970 give their own day).
std::string build_date_of(std::int64_t moment);

// Appended to every level's text when screen-capture exclusion failed.
inline constexpr std::string_view kCaptureWarning =
    " ⚠ EKRAN-YAKALAMA KORUMASI KURULAMADI: başka bir program bu pencerenin görüntüsünü "
    "alabilir (X11 ve Wayland bir pencereyi ekran yakalamadan dışlamanın yolunu sunmuyor). "
    "Hassas bir sohbet için ekran paylaşımını ve uzaktan erişim araçlarını kapat.";

// build_info: {"version", "build_date", "age_days", "level", "message"}
// for the wall clock now, this build's moment and the process-wide capture
// flag. Never fails.
nlohmann::json build_info();

// The same answer for `now` (Unix seconds; a clock before 1970 is passed
// as 0), a build made at `built` and the given capture flag. build_date is
// build_date_of(built); age_days is the floor of (now − built) / 86400,
// negative before the build moment; level "clock" below 0 days, "ok" to 89
// ("warn" with the capture flag), "warn" from 90, "stale" from 180.
nlohmann::json build_info_at(std::int64_t now, std::int64_t built, bool capture_failed);

}  // namespace qv::custody
