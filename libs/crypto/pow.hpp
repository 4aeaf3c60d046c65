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

#include <cstdint>
#include <memory>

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

// The smallest counter that passes both tests: counters 0, 1, 2, ... in
// order, Argon2id only for those that pass the filter. No upper bound and no
// time-out; takes about 1 to 2 seconds on average, on the calling thread.
std::uint64_t solve_pow(ByteView domain, View<32> slot, ByteView payload);

namespace detail {

// The filter over one pre-image: the SHA-256 state that has absorbed the
// pre-image is kept, and each counter hashes from a copy of it, so the
// pre-image is never hashed again per counter.
class PowPrefilter {
 public:
  PowPrefilter(View<32> pre_image, unsigned bits);
  ~PowPrefilter();
  PowPrefilter(const PowPrefilter&) = delete;
  PowPrefilter& operator=(const PowPrefilter&) = delete;

  bool ok(std::uint64_t counter);

 private:
  struct State;
  std::unique_ptr<State> state_;
  unsigned bits_;
};

// The parameters behind the production entry points; tests pass cheaper
// ones to exercise the search logic. Production code never names them.
struct PowParams {
  unsigned prefilter_bits;
  unsigned argon2_bits;
  Argon2Params argon2;
};
inline constexpr PowParams kProductionPowParams{kPowPrefilterBits, kPowArgon2Bits,
                                                kPowArgon2Params};

Array<32> pow_argon2_hash_with(ByteView domain, View<32> slot, ByteView payload,
                               std::uint64_t counter, Argon2Params params);
std::uint64_t solve_pow_with(ByteView domain, View<32> slot, ByteView payload,
                             const PowParams& params);

}  // namespace detail
}  // namespace qv::crypto
