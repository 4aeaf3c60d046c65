#pragma once
// The 72-hour period that keys a group's control boxes, its cover addresses
// and its cursors. The control flows and the cover planner both count in it,
// so it lives apart from either.

#include <cstdint>

namespace qv::core {

inline constexpr std::uint64_t kBoxPeriodSeconds = 259200;  // 72 hours

// The 72-hour period of a Unix time.
constexpr std::uint64_t box_period(std::uint64_t unix_seconds) noexcept {
  return unix_seconds / kBoxPeriodSeconds;
}

}  // namespace qv::core
