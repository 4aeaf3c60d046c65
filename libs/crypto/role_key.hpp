#pragma once
// A 32-byte key that carries its role in its type.
//
// Many calls take several 32-byte keys, and as plain Key32 views any two of
// them can trade places: the call still compiles, derives other bytes and
// fails far away (a channel whose writes land where the peer never reads).
// Where a public function takes keys of different roles that could be
// confused (our own seed and the peer's public key, the pairing's two
// secrets), each takes its own RoleKey type instead. A RoleKey is built
// only explicitly, with the role named at the call
// (`OwnWriteSeed(seed)`), and never converts to a key of another role, so a
// swapped call does not compile.
//
// It is a view: it owns nothing and wipes nothing; the bytes stay in the
// caller's holder, which must outlive the call.

#include "crypto/bytes.hpp"

namespace qv::crypto {

template <class Role>
class RoleKey {
 public:
  constexpr explicit RoleKey(Key32 bytes) noexcept : bytes_(bytes) {}
  constexpr Key32 bytes() const noexcept { return bytes_; }

 private:
  Key32 bytes_;
};

}  // namespace qv::crypto
