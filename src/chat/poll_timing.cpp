/*
 * Reports the last receive round's timing from poll_timing_cell as the settings screen's JSON,
 * sizes a receive window by consecutive empty rounds, and draws the group-poll delay from one
 * random byte; the byte-taking form in detail is pure, so every byte can be tested.
 */
#include "chat/poll_timing.hpp"

#include <algorithm>
#include <array>

#include "platform/random.hpp"

namespace qv::chat {

nlohmann::json poll_timing(app::AppState& state) {
  std::optional<app::PollTiming> timing = *state.poll_timing_cell->lock();
  if (!timing) return nlohmann::json{{"var", false}};
  return nlohmann::json{
      {"var", true},
      {"turMs", timing->round_ms},
      {"getSayisi", timing->get_count},
      {"dalgaSayisi", timing->wave_count},
      {"imlecDalgasi",
       timing->cursor_wave ? nlohmann::json(*timing->cursor_wave) : nlohmann::json(nullptr)},
  };
}

std::uint64_t receive_window_size(std::uint32_t misses) noexcept {
  const std::uint32_t shift = std::min<std::uint32_t>(misses / 4, 8);
  // The shift is clamped at 8 so huge miss counts never over-shift, and the result is capped: 4
  // misses gives 6 << 1 = 12, 12 misses gives 6 << 3 = 48, 36 misses gives 6 << 8, capped to 48.
  return std::min<std::uint64_t>(std::uint64_t{6} << shift, 48);
}

namespace detail {

std::uint64_t poll_delay_secs(std::uint32_t base_secs, std::uint8_t x) noexcept {
  const std::uint64_t b = base_secs;
  const std::uint64_t j = b == 0 ? 0 : std::max<std::uint64_t>(1, 15 * b / 100);
  // Worked for b = 30: j = 4, delay = 26 + x·9/256, so x = 0 gives 26 and x = 255 gives 34; 64-bit
  // arithmetic keeps b = 4294967295 from wrapping.
  const std::uint64_t delay = b - j + (static_cast<std::uint64_t>(x) * (2 * j + 1)) / 256;
  return std::max<std::uint64_t>(delay, 1);
}

}  // namespace detail

std::uint64_t poll_delay_secs(std::uint32_t base_secs) {
  std::array<std::uint8_t, 1> x{};
  platform::random_bytes(x);
  return detail::poll_delay_secs(base_secs, x[0]);
}

}  // namespace qv::chat
