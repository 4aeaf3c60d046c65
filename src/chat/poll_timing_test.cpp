// The receive round's window size, the page's group-poll delay, and the
// timing the settings screen shows.
#include "chat/poll_timing.hpp"

#include <gtest/gtest.h>

#include <set>

namespace qv::chat {
namespace {

TEST(ReceiveWindow, DoublesEveryFourMissesUpToFortyEight) {
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {
      {0, 6},   {3, 6},   {4, 12},  {7, 12},  {8, 24},
      {11, 24}, {12, 48}, {35, 48}, {36, 48}, {4294967295u, 48}};
  for (auto [misses, size] : cases) EXPECT_EQ(receive_window_size(misses), size) << misses;
}

// Every random byte for each base: the delay stays within b ± j, never
// below one second, and both ends are reached.
TEST(PollDelay, EveryByteLandsWithinTheBaseAndItsJitter) {
  struct Case {
    std::uint32_t base;
    std::uint64_t low, high;
  };
  const Case cases[] = {{0, 1, 1}, {1, 1, 2}, {10, 9, 11}, {30, 26, 34}, {100, 85, 115}};
  for (const Case& c : cases) {
    std::set<std::uint64_t> seen;
    for (int x = 0; x < 256; ++x) {
      const std::uint64_t d = detail::poll_delay_secs(c.base, static_cast<std::uint8_t>(x));
      EXPECT_GE(d, c.low) << c.base << " " << x;
      EXPECT_LE(d, c.high) << c.base << " " << x;
      seen.insert(d);
    }
    EXPECT_EQ(*seen.begin(), c.low) << c.base;
    EXPECT_EQ(*seen.rbegin(), c.high) << c.base;
    EXPECT_EQ(seen.size(), c.high - c.low + 1) << c.base;  // no value of the range is skipped
  }
  // The largest base does not wrap.
  const std::uint64_t top = detail::poll_delay_secs(4294967295u, 255);
  EXPECT_GT(top, 4294967295u);
  EXPECT_LE(poll_delay_secs(30), 34u);
  EXPECT_GE(poll_delay_secs(30), 26u);
}

TEST(PollTiming, SaysNothingBeforeTheFirstRoundThenTheLastRound) {
  app::AppState state;
  EXPECT_EQ(poll_timing(state), (nlohmann::json{{"var", false}}));

  *state.poll_timing_cell->lock() = app::PollTiming{};
  EXPECT_EQ(poll_timing(state), (nlohmann::json{{"var", true},
                                                {"turMs", 0},
                                                {"getSayisi", 0},
                                                {"dalgaSayisi", 0},
                                                {"imlecDalgasi", nullptr}}));
  *state.poll_timing_cell->lock() =
      app::PollTiming{.cursor_wave = 1, .round_ms = 840, .get_count = 64, .wave_count = 2};
  EXPECT_EQ(poll_timing(state), (nlohmann::json{{"var", true},
                                                {"turMs", 840},
                                                {"getSayisi", 64},
                                                {"dalgaSayisi", 2},
                                                {"imlecDalgasi", 1}}));
}

}  // namespace
}  // namespace qv::chat
