#pragma once
// Shared by the chat tests that write to a real test relay: a proof of work
// the relay accepts in microseconds (the production parameters take
// seconds), and the relay's options that ask for it.

#include <chrono>
#include <cstdint>

#include "crypto/pow.hpp"
#include "tests/fixtures/test_relay.hpp"

namespace qv::chat::testing {

inline constexpr crypto::detail::PowParams kCheapParams{8, 1, {64, 1, 1}};

inline std::uint64_t cheap_solve(crypto::ByteView d, crypto::View<32> s, crypto::ByteView p) {
  return crypto::detail::solve_pow_with(d, s, p, kCheapParams);
}

// A relay that checks proofs of kCheapParams and serves for `time_limit`.
inline qv::testing::TestRelayOptions cheap_relay(
    std::chrono::milliseconds time_limit = std::chrono::milliseconds(60000)) {
  qv::testing::TestRelayOptions o;
  o.pow = {8, 64, 1};
  o.time_limit = time_limit;
  return o;
}

}  // namespace qv::chat::testing
