#include "platform/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>
#include <vector>

namespace qv::platform {
namespace {

// Scripted sources: each call takes the next step. A step > 0 writes that
// many bytes (capped at the request) of the source's marker byte, 0 means
// "interrupted", -1 a hard failure. An exhausted script fails.
struct RandomScript {
  std::deque<long> steps;
  std::uint8_t marker;
  int calls = 0;
};
RandomScript g_primary, g_fallback;

long run(RandomScript& s, std::uint8_t* buf, std::size_t len) {
  ++s.calls;
  if (s.steps.empty()) return -1;
  long step = s.steps.front();
  s.steps.pop_front();
  if (step <= 0) return step;
  step = std::min<long>(step, static_cast<long>(len));
  std::fill_n(buf, step, s.marker);
  return step;
}
long primary(std::uint8_t* b, std::size_t n) { return run(g_primary, b, n); }
long fallback(std::uint8_t* b, std::size_t n) { return run(g_fallback, b, n); }

struct Case {
  const char* name;
  std::deque<long> primary_steps, fallback_steps;
  std::size_t from_primary;  // bytes expected from the primary source
};

TEST(RandomFill, ShortReadsInterruptionsAndFallback) {
  const std::vector<Case> cases = {
      {"one full read", {64}, {}, 64},
      {"short reads add up", {10, 20, 34}, {}, 64},
      {"interruptions are retried", {0, 0, 30, 0, 34}, {}, 64},
      {"primary fails at once", {-1}, {64}, 0},
      {"primary fails midway", {25, -1}, {5, 0, 34}, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_primary = {c.primary_steps, 0xAA};
    g_fallback = {c.fallback_steps, 0xBB};
    std::vector<std::uint8_t> buf(64, 0);
    detail::fill_random(buf, primary, fallback);
    for (std::size_t i = 0; i < buf.size(); ++i) {
      ASSERT_EQ(buf[i], i < c.from_primary ? 0xAA : 0xBB) << "byte " << i;
    }
    EXPECT_TRUE(g_primary.steps.empty());
    EXPECT_TRUE(g_fallback.steps.empty());
  }
}

TEST(RandomFill, EmptyRequestTouchesNoSource) {
  g_primary = {{}, 0xAA};
  g_fallback = {{}, 0xBB};
  detail::fill_random({}, primary, fallback);
  EXPECT_EQ(g_primary.calls, 0);
  EXPECT_EQ(g_fallback.calls, 0);
}

void fill_with_both_sources_failing() {
  g_primary = {{10, -1}, 0xAA};
  g_fallback = {{5, -1}, 0xBB};
  std::vector<std::uint8_t> buf(64);
  detail::fill_random(buf, primary, fallback);
}

TEST(RandomFillDeathTest, BothSourcesFailingStopsTheProcess) {
  EXPECT_DEATH(fill_with_both_sources_failing(), "işletim sistemi RNG");
}

long fails_with_eio(std::uint8_t*, std::size_t) {
  errno = EIO;
  return -1;
}

TEST(TryRandomFill, BothSourcesFailingIsAnErrorWithTheSystemsText) {
  g_primary = {{10, -1}, 0xAA};
  std::vector<std::uint8_t> buf(32, 0x55);
  const auto r = detail::try_fill_random(buf, primary, fails_with_eio);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::system_category().message(EIO));
  // Nothing half-drawn is left for a caller that ignores the error.
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](auto x) { return x == 0; }));
}

TEST(TryRandomFill, SucceedsLikeTheFatalFormWhenASourceWorks) {
  g_primary = {{-1}, 0xAA};
  g_fallback = {{16, 16}, 0xBB};
  std::vector<std::uint8_t> buf(32, 0);
  ASSERT_TRUE(detail::try_fill_random(buf, primary, fallback));
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](auto x) { return x == 0xBB; }));
  EXPECT_TRUE(try_random_bytes(buf));
}

TEST(RandomBytes, FillsLargeBuffersAndDiffersBetweenDraws) {
  // 40 MiB is more than one getrandom call returns, so the loop must run.
  std::vector<std::uint8_t> a(40u << 20, 0), b(40u << 20, 0);
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
  // A zero run of 64 bytes at the end would mean the tail was never filled.
  EXPECT_FALSE(std::all_of(a.end() - 64, a.end(), [](auto x) { return x == 0; }));
  EXPECT_NE(random_array<32>(), random_array<32>());
}

}  // namespace
}  // namespace qv::platform
