#include "crypto/pow.hpp"

#include <gtest/gtest.h>

#include "crypto/argon2.hpp"
#include "crypto/hash.hpp"
#include "crypto/labels.hpp"

namespace qv::crypto {
namespace {

const ByteView kKv = as_bytes(label::kPowKv);
const ByteView kGrp = as_bytes(label::kPowGrp);

Array<8> le64(std::uint64_t v) {
  Array<8> a;
  ByteWriter(a).u64(v);
  return a;
}

Array<32> with_first_bytes(std::initializer_list<std::uint8_t> head) {
  Array<32> a{};
  std::copy(head.begin(), head.end(), a.begin());
  return a;
}

// The two conditions recomputed from the definitions, through other code
// paths than the search uses (libsodium's SHA-256 instead of the copied
// OpenSSL context, the reference Argon2id directly).
unsigned prefilter_bits(View<32> pre, std::uint64_t counter) {
  return leading_zero_bits(sha256({pre, le64(counter)}));
}
unsigned argon2_bits(ByteView domain, View<32> slot, ByteView payload, std::uint64_t counter,
                     Argon2Params params) {
  const Array<32> password = sha256({domain, payload, le64(counter)});
  Array<32> out{};
  EXPECT_TRUE(detail::argon2id_reference(password, slot, params, out));
  return leading_zero_bits(out);
}

TEST(LeadingZeroBits, CountsFromTheTopBitOfByteZero) {
  struct Case {
    Array<32> bytes;
    unsigned bits;
  };
  const Case cases[] = {
      {with_first_bytes({}), 256},
      {with_first_bytes({0x80}), 0},
      {with_first_bytes({0x7F}), 1},  // passes the Argon2id test
      {with_first_bytes({0x40}), 1},
      {with_first_bytes({0x01}), 7},
      {with_first_bytes({0x00, 0xFF}), 8},
      {with_first_bytes({0x00, 0x00, 0x03}), 22},  // passes the filter
      {with_first_bytes({0x00, 0x00, 0x02}), 22},
      {with_first_bytes({0x00, 0x00, 0x04}), 21},  // does not
      {[] {
         Array<32> a{};
         a[31] = 1;
         return a;
       }(),
       255},
  };
  for (const Case& c : cases) EXPECT_EQ(leading_zero_bits(c.bytes), c.bits) << to_hex(c.bytes);
}

TEST(PowPrefilter, PassesAtExactly22BitsAndFailsAt21) {
  // Counters found by search for this pre-image; the first checks prove
  // they sit exactly on the boundary.
  const Array<32> pre = sha256(as_bytes("prefilter boundary"));
  constexpr std::uint64_t k21 = 3513784, k22 = 5270033;
  ASSERT_EQ(prefilter_bits(pre, k21), 21u);
  ASSERT_EQ(prefilter_bits(pre, k22), 22u);
  EXPECT_FALSE(pow_prefilter_ok(pre, k21));
  EXPECT_TRUE(pow_prefilter_ok(pre, k22));

  // The reusable filter answers each counter afresh, whatever came before.
  detail::PowPrefilter filter(pre, kPowPrefilterBits);
  for (std::uint64_t c : {k22, k21, k22, std::uint64_t{0}, k22}) {
    EXPECT_EQ(filter.ok(c), prefilter_bits(pre, c) >= 22) << c;
  }
}

TEST(PowPrefilter, AgreesWithPlainSha256OverARangeOfCounters) {
  const Array<32> pre = sha256(as_bytes("prefilter range"));
  for (unsigned bits : {0u, 1u, 4u, 9u}) {
    detail::PowPrefilter filter(pre, bits);
    unsigned passed = 0;
    for (std::uint64_t c = 0; c < 4096; ++c) {
      const bool want = prefilter_bits(pre, c) >= bits;
      ASSERT_EQ(filter.ok(c), want) << "bits " << bits << " counter " << c;
      passed += want;
    }
    // A filter that passes everything or nothing would not be tested here.
    if (bits > 0) {
      EXPECT_LT(passed, 4096u);
    }
    EXPECT_GT(passed, 0u);
  }
}

TEST(PowInputs, EveryInputChangesThePreImageAndTheHash) {
  const Array<32> slot = sha256(as_bytes("slot"));
  Array<32> other_slot = slot;
  other_slot[31] ^= 1;
  const Bytes payload(4096, 0x33);
  Bytes other_payload = payload;
  other_payload[4095] ^= 1;
  const Argon2Params cheap{8, 1, 1};

  const Array<32> pre = pow_preimage(kKv, slot, payload);
  EXPECT_NE(pow_preimage(kGrp, slot, payload), pre);
  EXPECT_NE(pow_preimage(kKv, other_slot, payload), pre);
  EXPECT_NE(pow_preimage(kKv, slot, other_payload), pre);

  const Array<32> h = detail::pow_argon2_hash_with(kKv, slot, payload, 5, cheap);
  EXPECT_NE(detail::pow_argon2_hash_with(kGrp, slot, payload, 5, cheap), h);
  EXPECT_NE(detail::pow_argon2_hash_with(kKv, other_slot, payload, 5, cheap), h);
  EXPECT_NE(detail::pow_argon2_hash_with(kKv, slot, other_payload, 5, cheap), h);
  EXPECT_NE(detail::pow_argon2_hash_with(kKv, slot, payload, 6, cheap), h);
  EXPECT_EQ(detail::pow_argon2_hash_with(kKv, slot, payload, 5, cheap), h);
}

TEST(SolvePow, CheapParametersGiveTheSmallestCounterThatPassesBoth) {
  // Three Argon2id bits, so the first counter through the filter is usually
  // refused and the search has to go on past it.
  const detail::PowParams cheap{8, 3, {8, 1, 1}};
  unsigned searches_past_a_filter_pass = 0;
  for (std::uint8_t fill = 0; fill < 6; ++fill) {
    SCOPED_TRACE(int{fill});
    const ByteView domain = fill % 2 ? kGrp : kKv;
    const Array<32> slot = sha256({as_bytes("cheap slot"), Array<1>{fill}});
    const Bytes payload(4096, fill);
    const std::uint64_t found = detail::solve_pow_with(domain, slot, payload, cheap);

    const Array<32> pre = pow_preimage(domain, slot, payload);
    unsigned filter_passes = 0;
    for (std::uint64_t c = 0; c <= found; ++c) {
      if (prefilter_bits(pre, c) < cheap.prefilter_bits) continue;
      ++filter_passes;
      const bool passes = argon2_bits(domain, slot, payload, c, cheap.argon2) >= cheap.argon2_bits;
      ASSERT_EQ(passes, c == found) << "counter " << c;
    }
    searches_past_a_filter_pass += filter_passes > 1;
  }
  EXPECT_GT(searches_past_a_filter_pass, 0u);
}

TEST(SolvePow, ProductionParametersFindTheSmallestCounter) {
  // Inputs chosen so the answer is small: about a second of search.
  const Array<32> slot = sha256(as_bytes("pow production slot"));
  const Bytes payload(4096, 0x01);
  constexpr std::uint64_t kExpected = 513887;

  const std::uint64_t found = solve_pow(kKv, slot, payload);
  EXPECT_EQ(found, kExpected);

  const Array<32> pre = pow_preimage(kKv, slot, payload);
  EXPECT_TRUE(pow_prefilter_ok(pre, found));
  EXPECT_GE(leading_zero_bits(pow_argon2_hash(kKv, slot, payload, found)), 1u);
  // No smaller counter even passes the filter, so none can pass both.
  for (std::uint64_t c = 0; c < found; ++c) {
    ASSERT_LT(prefilter_bits(pre, c), 22u) << c;
  }
}

}  // namespace
}  // namespace qv::crypto
