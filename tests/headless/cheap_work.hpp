#pragma once
// The cheap work of whole-instance tests. qv_headless --cheap-work installs
// these parameters before its application exists; a world whose instances
// run with it has its test relay demand the matching rule
// (world_network.hpp). Both sides take them from here, so they cannot drift
// apart; and a relay with the production rule refuses what such an
// instance writes, so a mix-up fails loudly.
//
// About what the module tests pay (src/chat/relay_test_support.hpp,
// src/custody/test_support.hpp): a proof of work is a few hundred SHA-256
// blocks and two Argon2id runs of 64 KiB, a vault's Argon2id run takes
// 64 KiB in one pass. The test relay checks one leading zero bit of the
// Argon2id output in one lane, so the cheap proof keeps those two.

#include <string_view>

#include "crypto/work_params.hpp"

namespace qv::testing {

inline constexpr std::string_view kCheapWorkOption = "--cheap-work";

inline constexpr crypto::WorkParams kCheapWork{
    .pow = {.prefilter_bits = 8, .argon2_bits = 1, .argon2 = {64, 1, 1}},
    .vault_create = {64, 1, 1},
};
static_assert(kCheapWork.pow.argon2_bits == 1 && kCheapWork.pow.argon2.p == 1,
              "the test relay checks one zero bit of a one-lane Argon2id");

// Whether the instances of a world (and its relay's rule) are cheap.
enum class WorldWork { cheap, production };

}  // namespace qv::testing
