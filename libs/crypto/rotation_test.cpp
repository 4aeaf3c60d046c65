/*
 * Tests the onion rotation against direct HKDF computations. It checks the seeds at the held index
 * and at the next one, refusal below the index, forward-only advancing, that root and context set
 * the key while the start index does not, and restoring a rotation from its stored key and index.
 */
#include "crypto/rotation.hpp"

#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"

namespace qv::crypto {
namespace {

// One fixed root, so the rotations in these tests walk the same chain.
const Array<32> kRoot = sha256(as_bytes("wrap-chain root"));

std::string seed_hex(const OnionRotation& r, std::uint64_t n) {
  const auto s = onion_rotation_seed(r, n);
  // "none" marks a refused index, so refusals and seeds compare as strings.
  return s ? to_hex(s->view()) : "none";
}

TEST(OnionRotation, SeedAtTheIndexExpandsTheStoredKey) {
  const OnionRotation r = new_group_wrap_rotation(kRoot, 3);
  EXPECT_EQ(r.index(), 3u);
  EXPECT_EQ(seed_hex(r, 3),
            to_hex(hkdf_expand(r.key(), as_bytes(label::kOnionRotSeed), 32).view()));
  // One chain step by hand: the key of index 4 from the key held at index 3.
  const Secret<32> next = hkdf_expand_key<32>(r.key(), as_bytes(label::kOnionRotNext));
  EXPECT_EQ(seed_hex(r, 4), to_hex(hkdf_expand(next, as_bytes(label::kOnionRotSeed), 32).view()));
  EXPECT_EQ(seed_hex(r, 2), "none");
  EXPECT_FALSE(onion_rotation_key_at(r, 2));
}

TEST(OnionRotation, MovesOnlyForwardAndKeepsLaterSeeds) {
  OnionRotation r = new_group_wrap_rotation(kRoot, 0);
  // Seeds taken before advancing must survive it, since advancing walks the same chain.
  const std::string seed7 = seed_hex(r, 7), seed9 = seed_hex(r, 9);
  ASSERT_TRUE(advance_onion_rotation(r, 7));
  EXPECT_EQ(r.index(), 7u);
  EXPECT_EQ(seed_hex(r, 7), seed7);
  EXPECT_EQ(seed_hex(r, 9), seed9);
  EXPECT_EQ(seed_hex(r, 6), "none");

  const std::string key = to_hex(r.key());
  // Moving back is refused and leaves the index, the key and the seeds unchanged.
  EXPECT_FALSE(advance_onion_rotation(r, 6));
  EXPECT_EQ(r.index(), 7u);
  EXPECT_EQ(to_hex(r.key()), key);
  EXPECT_EQ(seed_hex(r, 7), seed7);
}

TEST(OnionRotation, RootAndContextMakeTheKeyTheStartIndexDoesNot) {
  const OnionRotation wrap = new_group_wrap_rotation(kRoot, 0);
  const OnionRotation explicit_ctx = new_onion_rotation(kRoot, as_bytes("grp-wrap"), 0);
  EXPECT_EQ(to_hex(wrap.key()), to_hex(explicit_ctx.key()));
  EXPECT_NE(to_hex(new_onion_rotation(kRoot, as_bytes("grp-wrap2"), 0).key()), to_hex(wrap.key()));
  EXPECT_NE(to_hex(new_onion_rotation(kRoot, {}, 0).key()), to_hex(wrap.key()));
  EXPECT_NE(to_hex(new_group_wrap_rotation(sha256(as_bytes("other root")), 0).key()),
            to_hex(wrap.key()));

  // Same key under a different index: seed(i) of one is seed(i + 4) of the other.
  const OnionRotation late = new_group_wrap_rotation(kRoot, 4);
  EXPECT_EQ(to_hex(late.key()), to_hex(wrap.key()));
  // late holds wrap's index-0 key under index 4, so late's seed(4) is wrap's seed(0).
  EXPECT_EQ(seed_hex(late, 4), seed_hex(wrap, 0));
  EXPECT_EQ(seed_hex(late, 6), seed_hex(wrap, 2));
}

TEST(OnionRotation, RestoresFromItsStoredForm) {
  OnionRotation r = new_group_wrap_rotation(kRoot, 1);
  ASSERT_TRUE(advance_onion_rotation(r, 5));
  // Only the key and index are carried over, yet every later seed must match the original
  // rotation.
  const OnionRotation restored(r.key(), r.index());
  for (std::uint64_t n : {5u, 6u, 20u}) EXPECT_EQ(seed_hex(restored, n), seed_hex(r, n));
  EXPECT_EQ(seed_hex(restored, 4), "none");
}

}  // namespace
}  // namespace qv::crypto
