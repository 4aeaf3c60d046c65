/*
 * Checks the wiping containers and wipe_bytes. A moved-from WipingKey reads as all zeros while the
 * target holds the original bytes, for both move construction and move assignment. A moved-from
 * WipingBytes is empty with a null data pointer, and a freshly sized one reads as zeros.
 */
#include "platform/wiping.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace qv::platform {
namespace {

TEST(WipingKey, MovingWipesTheSource) {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(0xAB);
  WipingKey a{std::span<const std::uint8_t, 32>(raw)};
  WipingKey b = std::move(a);
  const auto zero = [](std::uint8_t x) { return x == 0; };
  // Reading the moved-from key is the point of the test, so the use-after-move lint is silenced
  // here and below.
  EXPECT_TRUE(std::all_of(a.view().begin(), a.view().end(), zero));  // NOLINT: the contract
  EXPECT_TRUE(std::equal(b.view().begin(), b.view().end(), raw.begin()));
  WipingKey c;
  c = std::move(b);
  EXPECT_TRUE(std::all_of(b.view().begin(), b.view().end(), zero));  // NOLINT: the contract
  EXPECT_TRUE(std::equal(c.view().begin(), c.view().end(), raw.begin()));
}

TEST(WipingBytes, CopiesInAndMovesOutWithoutLeavingBytesBehind) {
  const std::vector<std::uint8_t> src{1, 2, 3, 4, 5};
  WipingBytes a{std::span<const std::uint8_t>(src)};
  ASSERT_EQ(a.size(), 5u);
  EXPECT_TRUE(std::equal(a.view().begin(), a.view().end(), src.begin()));
  WipingBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT: the contract
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_TRUE(std::equal(b.view().begin(), b.view().end(), src.begin()));
  // Move-assigning a fresh three-byte buffer replaces b's five bytes, and the new buffer must read
  // as zeros rather than leftovers.
  b = WipingBytes(3);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_TRUE(std::all_of(b.view().begin(), b.view().end(), [](auto x) { return x == 0; }));
  EXPECT_TRUE(WipingBytes(0).view().empty());
}

TEST(WipeBytes, ZeroesEveryByteAndAcceptsNothing) {
  std::array<std::uint8_t, 17> buf{};
  buf.fill(0xFF);
  wipe_bytes(buf);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](auto x) { return x == 0; }));
  // An empty span must be accepted with nothing to zero.
  wipe_bytes({});
}

}  // namespace
}  // namespace qv::platform
