/*
 * Tests that Secret and SecretBytes wipe what they give up (moved-from sources, the tail dropped
 * by shrinking), that growing stops the process, and ct_equal's length rule.
 */
#include "crypto/secret.hpp"

#include "crypto/bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qv::crypto {
namespace {

bool all_zero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](auto x) { return x == 0; });
}

TEST(Secret, MovingWipesTheSource) {
  Secret<32> a = Secret<32>::random();
  const Secret<32> copy = a.clone();
  Secret<32> b = std::move(a);
  EXPECT_TRUE(all_zero(a.view()));  // NOLINT(bugprone-use-after-move): checking the wipe
  EXPECT_TRUE(b == copy);

  Secret<32> c;
  c = std::move(b);
  EXPECT_TRUE(all_zero(b.view()));  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(c == copy);
}

TEST(SecretBytes, MovingWipesTheSourceAndShrinkingWipesTheTail) {
  const Bytes src = {1, 2, 3, 4, 5, 6};
  SecretBytes s(src);
  SecretBytes t = std::move(s);
  EXPECT_EQ(s.size(), 0u);  // NOLINT(bugprone-use-after-move)
  ASSERT_EQ(t.size(), 6u);

  // The raw pointer stays valid after shrink_to, which only lowers size_, so the wiped tail can be
  // inspected.
  const std::uint8_t* raw = t.data();
  t.shrink_to(2);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(raw[0], 1);
  EXPECT_TRUE(all_zero({raw + 2, 4}));  // the dropped tail, still inside the allocation
}

TEST(SecretBytesDeathTest, CannotGrow) {
  SecretBytes s(4);
  // shrink_to past the size calls fatal; the death test matches part of its message.
  EXPECT_DEATH(s.shrink_to(5), "büyütülemez");
}

TEST(CtEqual, ComparesContentAndLength) {
  const Bytes a = {1, 2, 3}, b = {1, 2, 4}, c = {1, 2};
  EXPECT_TRUE(ct_equal(a, a));
  EXPECT_FALSE(ct_equal(a, b));
  EXPECT_FALSE(ct_equal(a, c));
  EXPECT_TRUE(ct_equal({}, {}));
}

}  // namespace
}  // namespace qv::crypto
