/*
 * Tests the cover planner, the batch builder, the jitter rules, the dated group cover values and
 * the plan key. Addresses are SHA-256 hashes of tagged strings. The counts helper tallies how
 * often each address appears in one batch or in both, so the plan tests check shape by counting
 * rather than by position. real_in sums those counts over the distinct real addresses, so a real
 * address that appears twice adds 2. Jitter bounds are checked with the random part fixed through
 * the detail functions; drawn values are checked only against their range.
 */
#include "core/cover.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "crypto/groupkeys.hpp"
#include "crypto/hash.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"

namespace qv::core {
namespace {

using crypto::Array;
using crypto::as_bytes;
using crypto::sha256;

CoverAddress addr(const std::string& tag) { return sha256(as_bytes("address " + tag)); }

std::vector<CoverAddress> addrs(std::size_t n, const std::string& tag = "") {
  std::vector<CoverAddress> v;
  // Distinct tags give distinct hashes, and the tag prefix keeps the address sets of different
  // tests apart.
  for (std::size_t i = 0; i < n; ++i) v.push_back(addr(tag + std::to_string(i)));
  return v;
}

const Array<32> kKey = sha256(as_bytes("plan key"));

// How often each address appears in the plan, batch by batch.
std::map<CoverAddress, int> counts(const CoverPlan& plan, int batch = -1) {
  std::map<CoverAddress, int> c;
  for (std::size_t k = 0; k < 2; ++k) {
    if (batch >= 0 && static_cast<std::size_t>(batch) != k) continue;
    for (std::size_t i = 0; i < kCoverBatchAddresses; ++i) {
      CoverAddress a;
      const auto v = plan.address(k, i);
      std::copy(v.begin(), v.end(), a.begin());
      ++c[a];
    }
  }
  return c;
}

int real_in(const CoverPlan& plan, const std::vector<CoverAddress>& real, int batch = -1) {
  const auto c = counts(plan, batch);
  int n = 0;
  for (const auto& a : std::set<CoverAddress>(real.begin(), real.end())) {
    const auto it = c.find(a);
    if (it != c.end()) n += it->second;
  }
  return n;
}

// Every distinct real address stands exactly once, for any number up to 64,
// also when the same addresses are given several times, so that more than
// 64 entries are given while fewer than 64 are distinct.
TEST(CoverPlan, EachDistinctEntryExactlyOnceUpTo64) {
  struct Case {
    std::size_t distinct, repeats;
  };
  // The cases cross the batch boundary at 32 and 33 and fill the plan exactly at 64. They also
  // give up to 250 entries (50 distinct, 5 times each) while at most 64 are distinct.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{1, 3}, Case{31, 1}, Case{32, 1}, Case{33, 1},
                       Case{40, 2}, Case{63, 2}, Case{64, 1}, Case{64, 3}, Case{50, 5}}) {
    SCOPED_TRACE(std::to_string(c.distinct) + " distinct x" + std::to_string(c.repeats));
    const auto real = addrs(c.distinct);
    std::vector<CoverAddress> given;
    for (std::size_t r = 0; r < c.repeats; ++r) given.insert(given.end(), real.begin(), real.end());
    // With at most 64 distinct entries the round must not change which addresses appear.
    for (std::uint64_t round : {0ull, 1ull, 7ull}) {
      const CoverPlan plan = build_cover_plan(given, kKey, round);
      const auto all = counts(plan);
      // 64 different addresses in all: real ones once, cover ones once.
      EXPECT_EQ(all.size(), kCoverPlanAddresses);
      for (const auto& a : real) EXPECT_EQ(all.at(a), 1);
      // Batch 0 takes the first 32 in byte order, batch 1 the rest.
      EXPECT_EQ(real_in(plan, real, 0), static_cast<int>(std::min<std::size_t>(c.distinct, 32)));
      EXPECT_EQ(real_in(plan, real, 1), static_cast<int>(c.distinct > 32 ? c.distinct - 32 : 0));
    }
  }
}

TEST(CoverPlan, BatchesSplitTheRealEntriesInByteOrder) {
  // 33 addresses leave exactly one for batch 1, which is the largest in byte order once sorted.
  auto real = addrs(33);
  const CoverPlan plan = build_cover_plan(real, kKey, 0);
  std::sort(real.begin(), real.end());
  EXPECT_EQ(counts(plan, 1).count(real.back()), 1u);  // the largest goes to batch 1
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(counts(plan, 0).count(real[i]), 1u);
}

TEST(CoverPlan, DeterministicUnderTheKeyAndDifferentAcrossKeys) {
  const auto real = addrs(10);
  auto shuffled = real;
  std::reverse(shuffled.begin(), shuffled.end());
  const CoverPlan a = build_cover_plan(real, kKey, 3);
  EXPECT_EQ(a.bytes, build_cover_plan(real, kKey, 3).bytes);
  // Reversing the input leaves the plan unchanged because the planner imposes its own keyed order.
  EXPECT_EQ(a.bytes, build_cover_plan(shuffled, kKey, 3).bytes);  // given order is irrelevant
  const Array<32> other = sha256(as_bytes("other key"));
  EXPECT_NE(a.bytes, build_cover_plan(real, other, 3).bytes);
  // With at most 64 addresses the round plays no part.
  EXPECT_EQ(a.bytes, build_cover_plan(real, kKey, 4).bytes);

  // No entries: pure fill, a function of the key alone.
  const CoverPlan empty = build_cover_plan({}, kKey, 0);
  EXPECT_EQ(empty.bytes, build_cover_plan({}, kKey, 9).bytes);
  EXPECT_NE(empty.bytes, build_cover_plan({}, other, 0).bytes);
  // Even with no entries, the 64 cover addresses are all different.
  EXPECT_EQ(counts(empty).size(), kCoverPlanAddresses);
}

// The keyed order of distinct entries, as the plan sees it.
std::vector<CoverAddress> keyed_order(std::vector<CoverAddress> v) {
  // The comparator mirrors the planner's pair sort: keyed order first, and bytes only when two
  // keys are equal.
  std::sort(v.begin(), v.end(), [](const CoverAddress& a, const CoverAddress& b) {
    const auto ka = detail::order_key(kKey, a), kb = detail::order_key(kKey, b);
    return ka != kb ? ka < kb : a < b;
  });
  return v;
}

TEST(CoverPlan, MoreThan64RotateWindowsOverRounds) {
  const auto real = addrs(100, "many");
  const auto order = keyed_order(real);
  std::set<CoverAddress> seen;
  for (std::uint64_t round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const CoverPlan plan = build_cover_plan(real, kKey, round);
    const auto c = counts(plan);
    std::set<CoverAddress> expected;
    // For 100 entries the windows start at 0, 64, 28 and 92 in rounds 0 to 3.
    const std::size_t start = (round * 64) % 100;
    for (std::size_t i = 0; i < 64; ++i) expected.insert(order[(start + i) % 100]);
    std::set<CoverAddress> got;
    for (const auto& a : real) {
      if (c.count(a)) {
        // A selected real address must appear exactly once.
        EXPECT_EQ(c.at(a), 1);
        got.insert(a);
      }
    }
    EXPECT_EQ(got, expected);
    seen.insert(got.begin(), got.end());
  }
  // Window 0..63 of round 0, together with 64..99 and 0..27 of round 1, already covers all 100.
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_NE(build_cover_plan(real, kKey, 0).bytes, build_cover_plan(real, kKey, 1).bytes);

  // A round whose product with 64 wraps around 2^64 still selects a window.
  const CoverPlan wrapped = build_cover_plan(real, kKey, ~0ull);
  // The product wraps modulo 2^64 before the modulo 100, and the window must still hold 64 real
  // addresses.
  EXPECT_EQ(real_in(wrapped, real), 64);
}

TEST(CoverBatch, RealEntriesFirstThenFillThenKeyedShuffle) {
  const Array<32> party = sha256(as_bytes("party"));
  const auto real = addrs(3, "batch");
  const CoverBatch batch = build_cover_batch(real, party);

  // The expected 32 positions before the shuffle, from the fill computed here.
  crypto::Bytes ikm{3};
  // The input keying material is rebuilt as build_cover_batch forms it: the count byte 3 from the
  // brace initialiser, then the three addresses in order.
  for (const auto& a : real) ikm.insert(ikm.end(), a.begin(), a.end());
  const auto fill = crypto::hkdf_sha256(party, ikm, as_bytes(crypto::label::kCoverBatch), 1280);
  // Multisets compare contents regardless of order, since the shuffle can move every position.
  std::multiset<CoverAddress> expected(real.begin(), real.end());
  // Positions 3 to 31 take their cover addresses from fill offsets 96 through 1023.
  for (std::size_t k = 3; k < 32; ++k) {
    CoverAddress a;
    std::copy_n(fill.data() + 32 * k, 32, a.begin());
    expected.insert(a);
  }
  std::multiset<CoverAddress> got;
  for (std::size_t k = 0; k < 32; ++k) {
    CoverAddress a;
    std::copy_n(batch.begin() + 32 * k, 32, a.begin());
    got.insert(a);
  }
  EXPECT_EQ(got, expected);

  // More than 32 entries: only the first 32 are used.
  const auto many = addrs(40, "batch-many");
  // The 8 entries past the 32nd leave the batch unchanged.
  EXPECT_EQ(build_cover_batch(many, party), build_cover_batch(std::span(many).first(32), party));
}

TEST(Jitter, ExactBoundsWithTheRandomPartGiven) {
  struct Case {
    std::uint32_t base;
    std::uint8_t percent;
    std::uint64_t lo, hi;  // r = 0 and r = max
    std::uint64_t coarse_lo, coarse_hi;
  };
  // Base 5 at 100 percent has spread 5, so r = 0 gives 0, raised to 1, and r = 65535 gives
  // ⌊65535·11/65536⌋ = 10. Base 30 at 15 percent has spread 4, and its coarse top is 26 +
  // ⌊255·9/256⌋ = 34.
  for (const Case c : {Case{2000, 15, 1700, 2300, 1700, 2298},  // 255·601/256 = 598
                       Case{4000, 15, 3400, 4600, 3400, 4596},  // 255·1201/256 = 1196
                       Case{0, 15, 1, 1, 1, 1}, Case{1, 0, 1, 1, 1, 1}, Case{5, 100, 1, 10, 1, 10},
                       Case{5, 200, 1, 10, 1, 10},  // percent capped at 100
                       Case{10, 1, 9, 11, 9, 11},   // spread at least 1
                       Case{30, 15, 26, 34, 26, 34},
                       // The largest base: spread = base, so r = 0 gives 0, raised to 1.
                       Case{0xFFFFFFFFu, 100, 1, 8589803519ull, 1, 8556380159ull}}) {
    SCOPED_TRACE(std::to_string(c.base) + "/" + std::to_string(c.percent));
    // r = 0 and r = 65535 give the two ends of the fine range, and 0 and 255 give those of the
    // coarse one.
    EXPECT_EQ(detail::jittered_from(c.base, c.percent, 0), c.lo);
    EXPECT_EQ(detail::jittered_from(c.base, c.percent, 65535), c.hi);
    EXPECT_EQ(detail::jittered_coarse_from(c.base, c.percent, 0), c.coarse_lo);
    EXPECT_EQ(detail::jittered_coarse_from(c.base, c.percent, 255), c.coarse_hi);
  }
  // The middle of the range, and the rounding down.
  EXPECT_EQ(detail::jittered_from(2000, 15, 32768), 2000u);  // 32768·601/65536 = 300.5
  // 128·601/256 = 300.48, rounded down to 300, so the result is 1700 + 300 = 2000.
  EXPECT_EQ(detail::jittered_coarse_from(2000, 15, 128), 2000u);
}

TEST(Jitter, DrawnValuesStayInTheirRange) {
  std::set<std::uint64_t> values;
  // Each draw must stay within the range the fixed-r test proves. More than 100 distinct values
  // over 2000 draws show the random part is used.
  for (int i = 0; i < 2000; ++i) {
    const auto v = jittered_value(2000, 15);
    ASSERT_GE(v, 1700u);
    ASSERT_LE(v, 2300u);
    values.insert(v);
    const auto c = jittered_value_coarse(30, 15);
    ASSERT_GE(c, 26u);
    ASSERT_LE(c, 34u);
  }
  EXPECT_GT(values.size(), 100u);  // it does vary
  // A base of 0 gives spread 0, so the result is 1 whatever bytes are drawn.
  EXPECT_EQ(jittered_value(0, 15), 1u);
  EXPECT_EQ(jittered_value(1, 0), 1u);
}

TEST(GroupCover, PeriodAndSelectorFromTimeAndFlags) {
  const Array<32> key = sha256(as_bytes("group cover key"));
  // The test expects box_period to cut Unix time into periods of 259200 seconds.
  constexpr std::uint64_t day3 = 259200;
  const std::uint64_t t = 1'700'000'000;
  const std::uint64_t period = t / day3;
  for (std::uint8_t a = 0; a < 2; ++a) {
    for (std::uint8_t b = 0; b < 4; ++b) {
      const auto sel = static_cast<std::uint8_t>(a + 2 * b);
      EXPECT_EQ(group_ns_cover_at(key, a, b, t), crypto::group_ns_cover(key, sel, period));
      EXPECT_EQ(group_cover_since_at(key, a, b, t), crypto::group_cover_since(key, sel, period));
    }
  }
  // Same within a period, different across its boundary.
  const std::uint64_t start = period * day3;
  // The first and last second of a period give the same address; the next second starts a new
  // period.
  EXPECT_EQ(group_ns_cover_at(key, 1, 2, start), group_ns_cover_at(key, 1, 2, start + day3 - 1));
  EXPECT_NE(group_ns_cover_at(key, 1, 2, start), group_ns_cover_at(key, 1, 2, start + day3));
  // Changing only a changes the selector from 4 to 5, and with it the address.
  EXPECT_NE(group_ns_cover_at(key, 0, 2, start), group_ns_cover_at(key, 1, 2, start));
  // At time 100 the period is 0, and the cursor must be below 64.
  EXPECT_LT(group_cover_since_at(key, 0, 0, 100), 64u);  // period 0
}

TEST(CoverKey, IsTheAccountSecretsHkdf) {
  const Array<32> secret = sha256(as_bytes("account secret"));
  const auto key = cover_key(secret);
  // The label is written out as text here, so any change to the label constant fails the test.
  EXPECT_EQ(
      crypto::to_hex(key.view()),
      crypto::to_hex(
          crypto::hkdf_sha256(secret, as_bytes("cover"), as_bytes("qv/cover/key/v1"), 32).view()));
  EXPECT_NE(crypto::to_hex(key.view()),
            crypto::to_hex(cover_key(sha256(as_bytes("another"))).view()));
}

}  // namespace
}  // namespace qv::core
