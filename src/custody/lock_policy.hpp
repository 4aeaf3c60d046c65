#pragma once
// The focus-lock setting and the page's activity reports: the three page
// commands around the auto-lock watchdog (main/watchdog.hpp).

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::app {
class AppState;
}

namespace qv::custody {

// The idle limit in watchdog ticks (seconds), as the page is told it.
inline constexpr std::uint64_t kIdleLimitSecs = 600;

// set_focus_lock: stores a new focus-lock time in lock.bin, then in memory.
// Null on success; on failure the page's sentence, and memory unchanged.
std::expected<nlohmann::json, std::string> set_focus_lock(app::AppState& state,
                                                          std::uint64_t secs);

// note_activity: marks activity while the window is focused. Always null.
nlohmann::json note_activity(app::AppState& state);

// lock_policy: {"focusSecs", "idleSecs": 600, "choices": [0, 60, 300, 900]}.
nlohmann::json lock_policy(app::AppState& state);

}  // namespace qv::custody
