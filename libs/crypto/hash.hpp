#pragma once
// SHA-256, SHA-512, SHA3-256 and HMAC-SHA256.
//
// The list forms hash the concatenation of their parts, which is how every
// "label ‖ fields" input of the protocol is hashed without building a buffer.
// The `out` forms write into a caller's buffer, for digests that are secrets
// (a scalar derived from a seed, say) and belong in a wiping holder.

#include <initializer_list>

#include "crypto/bytes.hpp"

namespace qv::crypto {

using Parts = std::initializer_list<ByteView>;

Array<32> sha256(ByteView data);
Array<32> sha256(Parts parts);

Array<64> sha512(ByteView data);
Array<64> sha512(Parts parts);
void sha512(Parts parts, std::span<std::uint8_t, 64> out);

Array<32> sha3_256(ByteView data);
Array<32> sha3_256(Parts parts);

// HMAC-SHA256 with a key of any length.
Array<32> hmac_sha256(ByteView key, ByteView message);
Array<32> hmac_sha256(ByteView key, Parts parts);
// The same MAC written into a caller's buffer, for MACs that are keys (the
// chain steps of the double ratchet) and belong in a wiping holder.
void hmac_sha256(ByteView key, Parts parts, std::span<std::uint8_t, 32> out);

}  // namespace qv::crypto
