// The work parameters a test host may put in the production ones' place.
// Each case runs in a fresh process (death tests in the re-executing
// style): a replacement holds for the whole process and is refused once
// anything read the parameters.
#include "crypto/work_params.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stop_token>

#include "crypto/hash.hpp"
#include "crypto/labels.hpp"

namespace qv::crypto {
namespace {

// The inputs of SolvePow.ProductionParametersFindTheSmallestCounter, whose
// production answer is known: 513887.
constexpr std::uint64_t kProductionAnswer = 513887;

constexpr WorkParams kCheapWork{{8, 1, {64, 1, 1}}, {64, 1, 1}};

bool same(const Argon2Params& a, const Argon2Params& b) {
  return a.m_kib == b.m_kib && a.t == b.t && a.p == b.p;
}
bool same(const WorkParams& a, const WorkParams& b) {
  return a.pow.prefilter_bits == b.pow.prefilter_bits && a.pow.argon2_bits == b.pow.argon2_bits &&
         same(a.pow.argon2, b.pow.argon2) && same(a.vault_create, b.vault_create);
}

TEST(WorkParamsDeathTest, WithoutAReplacementTheProductionOnesHold) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const WorkParams& in_force = work_params();
        if (!same(in_force, kProductionWorkParams)) std::_Exit(1);
        if (!same(in_force.vault_create, kVaultCreateParams)) std::_Exit(2);
        if (in_force.pow.prefilter_bits != kPowPrefilterBits ||
            in_force.pow.argon2_bits != kPowArgon2Bits ||
            !same(in_force.pow.argon2, kPowArgon2Params)) {
          std::_Exit(3);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(WorkParamsDeathTest, AReplacementBeforeStartIsWhatBothSearchesUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!replace_work_params_before_start(kCheapWork)) std::_Exit(1);
        if (!same(work_params(), kCheapWork)) std::_Exit(2);
        const ByteView kv = as_bytes(label::kPowKv);
        const Array<32> slot = sha256(as_bytes("pow production slot"));
        const Bytes payload(4096, 0x01);
        const std::uint64_t found = solve_pow(kv, slot, payload);
        // The cheap rule's smallest counter, not the production one's...
        if (found != detail::solve_pow_with(kv, slot, payload, kCheapWork.pow)) std::_Exit(3);
        if (found == kProductionAnswer) std::_Exit(4);
        // ...which a relay with the production rule refuses.
        if (pow_prefilter_ok(pow_preimage(kv, slot, payload), found)) std::_Exit(5);
        std::stop_source never;
        if (solve_pow_until_stopped(kv, slot, payload, never.get_token()) != found) std::_Exit(6);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each unusable set is refused; 0 when all were and the production ones
// still hold, else the number of the first that was not.
int refuse_unusable_sets() {
  struct Case {
    WorkParams params;
    int code;
  };
  const Case cases[] = {
      {{kCheapWork.pow, {4, 1, 1}}, 1},                    // vault memory under 8 KiB
      {{kCheapWork.pow, {64, 0, 1}}, 2},                   // no vault pass
      {{kCheapWork.pow, {64, 1, 0}}, 3},                   // no vault lane
      {{{8, 1, {64, 0, 1}}, kCheapWork.vault_create}, 4},  // no proof pass
      {{{8, 1, {16, 1, 4}}, kCheapWork.vault_create}, 5},  // under 8 KiB per lane
      {{{257, 1, {64, 1, 1}}, kCheapWork.vault_create}, 6},
      {{{8, 257, {64, 1, 1}}, kCheapWork.vault_create}, 7},
  };
  for (const Case& c : cases) {
    if (replace_work_params_before_start(c.params)) return c.code;
  }
  return same(work_params(), kProductionWorkParams) ? 0 : 10;
}

TEST(WorkParamsDeathTest, UnusableParametersAreRefusedAndChangeNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(refuse_unusable_sets()), ::testing::ExitedWithCode(0), "");
}

TEST(WorkParamsDeathTest, AReplacementAfterTheParametersWereReadIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        (void)work_params();
        (void)replace_work_params_before_start(kCheapWork);
      },
      "work parameters replaced after they were read");
}

}  // namespace
}  // namespace qv::crypto
