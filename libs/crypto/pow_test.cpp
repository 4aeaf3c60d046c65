#include "crypto/pow.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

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

    // Scanning in pieces of odd lengths finds the same counters.
    std::vector<std::uint64_t> scanned, wanted;
    for (std::uint64_t c = 0; c < 4096; ++c) {
      if (filter.ok(c)) wanted.push_back(c);
    }
    for (std::uint64_t first = 0; first < 4096;) {
      const std::uint64_t n = std::min<std::uint64_t>(1 + first % 997, 4096 - first);
      filter.scan(first, n, scanned);
      first += n;
    }
    EXPECT_EQ(scanned, wanted) << "bits " << bits;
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

// The search as the plain loop does it, on other code paths than the
// workers use: counters in order, the reference Argon2id for each pass.
std::uint64_t sequential_search(ByteView domain, View<32> slot, ByteView payload,
                                const detail::PowParams& params) {
  const Array<32> pre = pow_preimage(domain, slot, payload);
  for (std::uint64_t c = 0;; ++c) {
    if (prefilter_bits(pre, c) < params.prefilter_bits) continue;
    if (argon2_bits(domain, slot, payload, c, params.argon2) >= params.argon2_bits) return c;
  }
}

TEST(PowWorkers, AgreeWithTheSequentialSearchForAnyNumberOfWorkers) {
  // Filters of 6 to 10 bits cut each search into tens of chunks, and up to
  // three Argon2id bits refuse most filter passes, so answers come from
  // workers racing over many chunks and checks. Three callers share each
  // set of workers at once.
  struct Write {
    ByteView domain;
    Array<32> slot;
    Bytes payload;
    detail::PowParams params;
    std::uint64_t expected;
  };
  std::vector<Write> writes;
  for (unsigned i = 0; i < 240; ++i) {
    Write w{i % 2 ? kGrp : kKv,
            sha256({as_bytes("agree slot"), le64(i)}),
            Bytes(64 + i, static_cast<std::uint8_t>(i)),
            {6 + i % 5, 1 + i % 3, {8u + 8u * (i % 2), 1, 1}},
            0};
    w.expected = sequential_search(w.domain, w.slot, w.payload, w.params);
    writes.push_back(std::move(w));
  }

  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    detail::PowWorkers workers(threads);
    ASSERT_EQ(workers.threads(), threads);
    constexpr unsigned kCallers = 3;
    std::vector<std::uint64_t> found(writes.size(), ~std::uint64_t{0});
    {
      std::vector<std::jthread> callers;
      for (unsigned k = 0; k < kCallers; ++k) {
        callers.emplace_back([&, k] {
          for (std::size_t i = k; i < writes.size(); i += kCallers) {
            const Write& w = writes[i];
            found[i] = workers.solve(w.domain, w.slot, w.payload, w.params).value_or(~0ull);
          }
        });
      }
    }
    for (std::size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(found[i], writes[i].expected) << "write " << i;
    }
  }
}

TEST(PowWorkers, ProductionParametersAgreePastARefusedFilterPass) {
  // A write whose first filter pass fails the Argon2id test, so the answer
  // is the second pass; the counter is what the plain loop returned.
  constexpr std::uint8_t kRefusedFirstFill = 0x00;
  constexpr std::uint64_t kRefusedFirstAnswer = 1588846;
  const Array<32> slot = sha256(as_bytes("pow production slot"));
  const Bytes payload(4096, kRefusedFirstFill);
  const std::uint64_t found = solve_pow(kKv, slot, payload);
  EXPECT_EQ(found, kRefusedFirstAnswer);

  const Array<32> pre = pow_preimage(kKv, slot, payload);
  std::vector<std::uint64_t> passes;
  detail::PowPrefilter(pre, kPowPrefilterBits).scan(0, found + 1, passes);
  ASSERT_GE(passes.size(), 2u);
  EXPECT_EQ(passes.back(), found);
  for (std::uint64_t c : passes) {
    EXPECT_GE(prefilter_bits(pre, c), kPowPrefilterBits) << c;
    EXPECT_EQ(argon2_bits(kKv, slot, payload, c, kPowArgon2Params) >= 1, c == found) << c;
  }
}

TEST(PowWorkers, AStoppedSearchEndsAtOnceAndTheWorkersGoOn) {
  using Clock = std::chrono::steady_clock;
  const Array<32> slot = sha256(as_bytes("stop slot"));
  const Bytes payload(4096, 0x5c);
  struct Case {
    const char* what;
    detail::PowParams params;
  };
  const Case cases[] = {
      // No counter passes a 64-bit filter in the life of the test.
      {"filtering", {64, 1, {8, 1, 1}}},
      // Every other counter passes the filter and none the 256-bit test;
      // each check takes seconds (8 MiB, quickly made, 300 passes), so the
      // workers are in the middle of one when the stop comes.
      {"checking", {1, 256, {8192, 300, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      detail::PowWorkers workers(3);
      std::stop_source stop;
      Clock::time_point requested;
      std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        requested = Clock::now();
        stop.request_stop();
      });
      const std::optional<std::uint64_t> r =
          workers.solve(kKv, slot, payload, c.params, stop.get_token());
      const auto returned = Clock::now();
      stopper.join();
      EXPECT_FALSE(r);
      // The caller does not wait for the checks under way (seconds each).
      EXPECT_LT(returned - requested, std::chrono::seconds(1));

      // A stop requested before the call gives nothing without a search.
      EXPECT_FALSE(workers.solve(kKv, slot, payload, c.params, stop.get_token()));

      // The same workers still answer, and exactly.
      const detail::PowParams cheap{8, 2, {8, 1, 1}};
      EXPECT_EQ(workers.solve(kKv, slot, payload, cheap),
                sequential_search(kKv, slot, payload, cheap));
    }  // ending the workers waits for the checks under way
  }
}

}  // namespace
}  // namespace qv::crypto
