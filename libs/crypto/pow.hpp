#pragma once
// Proof of work of relay writes.
//
// Every authorised slot write and every group-inbox append carries a 64-bit
// counter that makes two hashes of the write small enough:
//
//   pre      = SHA-256("vellmoran/v1/pow/pre" ‖ domain ‖ slot ‖ payload)
//   filter   : SHA-256(pre ‖ counter) has at least 22 leading zero bits
//   argon2   : Argon2id(password = SHA-256(domain ‖ payload ‖ counter),
//                       salt = slot, 64 MiB, 3 passes, 1 lane, 32 bytes)
//              has at least 1 leading zero bit
//
// counters as 8 bytes little-endian. The cheap filter keeps the memory-hard
// runs to about two per proof, so a proof costs about 2^23 SHA-256 blocks
// and two Argon2id runs of 64 MiB. The domain is "vellmoran/v1/pow/kv" for
// key-value writes and "vellmoran/v1/pow/grp" for group-inbox appends. The
// relay checks the proof; these functions are what the writer computes.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "crypto/argon2.hpp"
#include "crypto/bytes.hpp"

namespace qv::crypto {

inline constexpr unsigned kPowPrefilterBits = 22;
inline constexpr unsigned kPowArgon2Bits = 1;
inline constexpr Argon2Params kPowArgon2Params{65536, 3, 1};

// The 32-byte pre-image of a write, computed once per proof.
Array<32> pow_preimage(ByteView domain, View<32> slot, ByteView payload);

// Whether SHA-256(pre_image ‖ counter) has at least 22 leading zero bits.
bool pow_prefilter_ok(View<32> pre_image, std::uint64_t counter);

// The Argon2id output of `counter` for this write. An Argon2id failure
// cannot occur with the fixed parameters; it stops the process.
Array<32> pow_argon2_hash(ByteView domain, View<32> slot, ByteView payload, std::uint64_t counter);

// Zero bits counted from the most significant bit of byte 0: 0 to 256.
unsigned leading_zero_bits(View<32> bytes);

// The smallest counter that passes both tests: the answer of trying
// counters 0, 1, 2, ... in order, Argon2id only for those that pass the
// filter. No upper bound and no time-out. The calling thread waits while
// the search runs on every core (see detail::PowWorkers): about a quarter
// of a second on average on eight cores.
//
// This and solve_pow_until_stopped are what every relay write of the
// application pays with. They search with work_params().pow
// (crypto/work_params.hpp): the production rule above, unless a test host
// installed a cheaper one before it started.
std::uint64_t solve_pow(ByteView domain, View<32> slot, ByteView payload);

// solve_pow for a caller that may give up: nothing once `stop` is
// requested. The caller's wait ends at once; an Argon2id run already under
// way finishes on its worker and is dropped.
std::optional<std::uint64_t> solve_pow_until_stopped(ByteView domain, View<32> slot,
                                                     ByteView payload, std::stop_token stop);

namespace detail {

// The filter over one pre-image. The 40 bytes pre-image ‖ counter fit one
// SHA-256 block, so the padded block is prepared once and each counter
// costs one compression from the initial state.
class PowPrefilter {
 public:
  PowPrefilter(View<32> pre_image, unsigned bits);

  bool ok(std::uint64_t counter) const;

  // Appends the counters of [first, first + count) that pass, in order.
  void scan(std::uint64_t first, std::uint64_t count, std::vector<std::uint64_t>& passing) const;

 private:
  std::array<std::uint8_t, 64> block_;
  unsigned bits_;
};

// The parameters of a search. kProductionPowParams is the rule above and
// what the entry points use unless work_params() says otherwise; tests pass
// cheaper ones to exercise the search logic. Production code never names
// them.
struct PowParams {
  unsigned prefilter_bits;
  unsigned argon2_bits;
  Argon2Params argon2;
};
inline constexpr PowParams kProductionPowParams{kPowPrefilterBits, kPowArgon2Bits,
                                                kPowArgon2Params};

Array<32> pow_argon2_hash_with(ByteView domain, View<32> slot, ByteView payload,
                               std::uint64_t counter, Argon2Params params);

// The workers that run searches. Each search is cut into chunks of
// consecutive counters, handed out in counter order; a worker scans a chunk
// with the filter, or checks with Argon2id the smallest counter that passed
// it and is not yet checked (checks go first: they are what the caller
// waits for); filtering pauses while four passes wait for or are under
// check. The answer is the smallest counter that passed both once
// every counter below it has been filtered and every filter pass below it
// refused, which is exactly what the plain loop returns.
//
// Checks run on at most four of the workers (fewer when their memory would
// pass a quarter of the machine's), at most three at once for one search.
// Each of those workers keeps its Argon2id memory from one search to the
// next and gives it back after a while without searches. A check cannot be
// stopped: one under way when the answer is known, or when the caller gives
// up, ends on its worker unseen. Several searches may run at once: the
// earlier one is served first.
class PowWorkers {
 public:
  // `threads` workers; 0 for one per core.
  explicit PowWorkers(unsigned threads = 0);
  // Ends waiting searches without an answer, and waits for runs under way.
  ~PowWorkers();
  PowWorkers(const PowWorkers&) = delete;
  PowWorkers& operator=(const PowWorkers&) = delete;

  unsigned threads() const;

  // The answer, or nothing once `stop` is requested (or the workers end).
  std::optional<std::uint64_t> solve(ByteView domain, View<32> slot, ByteView payload,
                                     const PowParams& params, std::stop_token stop = {});

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The workers of the production entry points, one per core, made on first
// use and kept for the life of the process.
PowWorkers& pow_workers();

// solve_pow with other parameters, on pow_workers().
std::uint64_t solve_pow_with(ByteView domain, View<32> slot, ByteView payload,
                             const PowParams& params);

}  // namespace detail
}  // namespace qv::crypto
