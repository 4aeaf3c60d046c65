#pragma once
// The open chat's receive timing as the settings screen shows it, and the
// jittered delay the page waits between two group polls.

#include <cstdint>
#include <functional>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"

namespace qv::chat {

// poll_timing: {"var": false} before the first measured round; afterwards
// {"var": true, "turMs", "getSayisi", "dalgaSayisi", "imlecDalgasi"} with
// the last round's length, addresses, waves and cursor wave (null when the
// cursor's slot was never fetched).
nlohmann::json poll_timing(app::AppState& state);

// poll_delay_secs: b ± j seconds, j = 0 for b = 0, else max(1, ⌊15·b/100⌋),
// drawn as b − j + ⌊x·(2j + 1)/256⌋ from one random byte x, and at least 1.
std::uint64_t poll_delay_secs(std::uint32_t base_secs);

// The window size of a receive round for `misses` rounds in a row that
// opened nothing: 6, 12, 24, then 48 from 12 misses on.
std::uint64_t receive_window_size(std::uint32_t misses) noexcept;

namespace detail {
std::uint64_t poll_delay_secs(std::uint32_t base_secs, std::uint8_t x) noexcept;
}  // namespace detail

}  // namespace qv::chat
