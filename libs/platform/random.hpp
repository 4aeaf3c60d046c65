#pragma once
// The operating system's random generator, the only source of random bytes
// in the program. There is no seeded or user-space generator.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace qv::platform {

// Fills `out` completely from the operating system's generator. Never
// returns short and never returns an error: when every source fails the
// process stops with "işletim sistemi RNG". An empty span draws nothing.
void random_bytes(std::span<std::uint8_t> out);

// Like random_bytes, but a failure of every source comes back as the
// system's description of the last error instead of stopping the process.
// Only for draws whose failure a caller can survive (the Tor control nonce);
// on failure `out` is wiped to zeros.
std::expected<void, std::string> try_random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> a;
  random_bytes(a);
  return a;
}

namespace detail {

// One read from a source: fills a prefix of the buffer and returns how many
// bytes it wrote (at least 1), 0 for "interrupted, try again", or -1 when the
// source failed for good.
using RandomSource = long (*)(std::uint8_t* buf, std::size_t len);

// The drawing loop behind random_bytes, with its two sources passed in so
// tests can make them short, interrupted or failing. Short reads and
// interruptions are retried; once `primary` fails the rest comes from
// `fallback`; both failing is fatal.
void fill_random(std::span<std::uint8_t> out, RandomSource primary, RandomSource fallback);

// The same loop without the stop: both sources failing answers the system's
// description of errno as the fallback left it, and zeroes `out`.
std::expected<void, std::string> try_fill_random(std::span<std::uint8_t> out, RandomSource primary,
                                                 RandomSource fallback);

}  // namespace detail
}  // namespace qv::platform
