#pragma once
// Onion rotation: a forward-only chain of 32-byte keys with one seed per
// index. Whoever holds the rotation at index i can compute the seeds of i
// and every later index, never of an earlier one.
//
//   key(start) = HKDF-SHA256(salt = root, ikm = empty,
//                            info = "vellmoran/v1/onion-rot-root" ‖ context, 32)
//   key(i+1)   = HKDF-Expand(key(i), "vellmoran/v1/onion-rot-next", 32)
//   seed(i)    = HKDF-Expand(key(i), "vellmoran/v1/onion-rot-seed", 32)
//
// The start index does not enter the key: two rotations of one root and
// context started at different indices hold the same key under different
// indices. The system uses one context, "grp-wrap": a group member's
// per-epoch wrap seed, indexed by the roster version.

#include <cstdint>
#include <optional>

#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"

namespace qv::crypto {

// Move-only; the key is wiped when dropped or moved forward.
class OnionRotation {
 public:
  // A rotation from its stored form (anchor and admin records keep exactly
  // these two fields).
  OnionRotation(Key32 key, std::uint64_t index) noexcept : key_(key), index_(index) {}

  Key32 key() const noexcept { return key_.view(); }
  std::uint64_t index() const noexcept { return index_; }

 private:
  friend bool advance_onion_rotation(OnionRotation& rotation, std::uint64_t n);
  Secret<32> key_;
  std::uint64_t index_;
};

OnionRotation new_onion_rotation(Key32 root, ByteView context, std::uint64_t start_index);

// new_onion_rotation(root, "grp-wrap", start_index): the only form in use.
OnionRotation new_group_wrap_rotation(Key32 root, std::uint64_t start_index);

// The rotation key of index n, or none when n is below the rotation's index.
// The rotation is not changed. Costs n − index HKDF steps.
std::optional<Secret<32>> onion_rotation_key_at(const OnionRotation& rotation, std::uint64_t n);

// The seed of index n, or none when n is below the rotation's index; the
// intermediate key is wiped.
std::optional<Secret<32>> onion_rotation_seed(const OnionRotation& rotation, std::uint64_t n);

// Moves the rotation to index n, wiping its old key. Refuses (false) an
// index below the current one and then changes nothing.
[[nodiscard]] bool advance_onion_rotation(OnionRotation& rotation, std::uint64_t n);

}  // namespace qv::crypto
