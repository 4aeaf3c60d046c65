#pragma once
// Cover traffic for receive rounds, and the jitter of the program's timers.
//
// A relay sees which addresses a client asks for. Every receive round
// therefore asks for a fixed shape: two batches of 32 addresses, 64 in all,
// in which the round's real addresses stand among cover addresses derived
// from a secret plan key, in an order fixed by the key and not by which
// addresses are real. The planner is deterministic: the same entries, key
// and round give the same plan; its only randomness is HKDF under the key.
//
//   plan key    = HKDF-SHA256(salt = account secret, ikm = "cover", "qv/cover/key/v1", 32)
//   order_key   = first 8 bytes, big-endian, of
//                 HKDF-SHA256(salt = plan key, ikm = entry, "qv/cover/plan/order/v1", 8)
//   party_key k = HKDF-SHA256(salt = plan key, ikm = byte k, "qv/cover/plan/party/v1", 32)
//   batch fill  = HKDF-SHA256(salt = party key, ikm = byte c ‖ c entries, "qv/cover/batch/v1",
//   1280)
//
// Every address of a plan appears once: real addresses are counted after
// repeats are removed, so a round with fewer than 64 distinct addresses
// shows each of them exactly once (a repeated real address would stand out
// among cover addresses, which never repeat).

#include <cstdint>
#include <span>

#include "core/box_period.hpp"
#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"

namespace qv::core {

inline constexpr std::size_t kCoverAddressSize = 32;
inline constexpr std::size_t kCoverBatchAddresses = 32;
inline constexpr std::size_t kCoverBatchSize = kCoverBatchAddresses * kCoverAddressSize;  // 1024
inline constexpr std::size_t kCoverPlanAddresses = 2 * kCoverBatchAddresses;              // 64
inline constexpr std::size_t kCoverPlanSize = 2 * kCoverBatchSize;                        // 2048

using CoverAddress = crypto::Array<kCoverAddressSize>;
using CoverBatch = crypto::Array<kCoverBatchSize>;

// The 2048 bytes of one round's fetches: batch 0 (bytes 0..1023) then batch
// 1 (bytes 1024..2047), each 32 addresses of 32 bytes in fetch order.
struct CoverPlan {
  crypto::Array<kCoverPlanSize> bytes{};

  // Batch k (0 or 1), the 1024 bytes that one batch GET asks for.
  crypto::View<kCoverBatchSize> batch(std::size_t k) const noexcept {
    return crypto::View<kCoverBatchSize>(bytes.data() + (k & 1) * kCoverBatchSize, kCoverBatchSize);
  }
  // Address i (0..31) of batch k.
  crypto::View<kCoverAddressSize> address(std::size_t k, std::size_t i) const noexcept {
    return crypto::View<kCoverAddressSize>(
        bytes.data() + (k & 1) * kCoverBatchSize + (i % kCoverBatchAddresses) * kCoverAddressSize,
        kCoverAddressSize);
  }
};

// The plan key of the receive loops and the group sync, from the account's
// 32-byte secret.
crypto::Secret<32> cover_key(crypto::Key32 account_secret);

// The plan of one round. Entries are the round's real addresses in any
// order, repeats allowed. With at most 64 distinct entries every one of
// them appears exactly once; with more, 64 of them are taken from the keyed
// order starting at position (round · 64) mod u (u distinct entries),
// wrapping around, so successive rounds rotate through all of them.
CoverPlan build_cover_plan(std::span<const CoverAddress> entries, crypto::Key32 plan_key,
                           std::uint64_t round);

// One batch: the first min(n, 32) entries in the given order, cover
// addresses from the batch fill in the remaining positions, then a keyed
// shuffle of all 32 positions.
CoverBatch build_cover_batch(std::span<const CoverAddress> entries, crypto::Key32 party_key);

// A timer value spread by `percent` (capped at 100) either way around
// `base`, from two bytes of the operating system's generator: base − spread
// + ⌊r · (2·spread + 1) / 65536⌋ with spread = max(1, ⌊base · percent / 100⌋)
// (0 when base or percent is 0); never below 1. jittered_value(2000, 15) is
// 1700 to 2300.
std::uint64_t jittered_value(std::uint32_t base, std::uint8_t percent);
// The same from one random byte: ⌊r · (2·spread + 1) / 256⌋.
std::uint64_t jittered_value_coarse(std::uint32_t base, std::uint8_t percent);

// The cover address and cursor that stand in for a group namespace at Unix
// time `unix_time`: group_ns_cover and group_cover_since with the selector
// byte a + 2·b and the period box_period(unix_time). The group poll tick
// computes the same values from the clock itself.
crypto::Array<32> group_ns_cover_at(crypto::Key32 key, std::uint8_t a, std::uint8_t b,
                                    std::uint64_t unix_time);
std::uint64_t group_cover_since_at(crypto::Key32 key, std::uint8_t a, std::uint8_t b,
                                   std::uint64_t unix_time);

namespace detail {

// The keyed sort key of one entry.
std::uint64_t order_key(crypto::Key32 plan_key, crypto::View<32> entry);
// The key of batch k (0 or 1).
crypto::Secret<32> party_key(crypto::Key32 plan_key, std::uint8_t k);

// The jitter rule with its random part passed in.
std::uint64_t jittered_from(std::uint32_t base, std::uint8_t percent, std::uint16_t r) noexcept;
std::uint64_t jittered_coarse_from(std::uint32_t base, std::uint8_t percent,
                                   std::uint8_t r) noexcept;

}  // namespace detail
}  // namespace qv::core
