#pragma once
// HKDF-SHA256 (RFC 5869), in its two forms.
//
// Output lengths above 8160 bytes (255 × 32) are impossible requests: they
// stop the process with "okm uzunluğu geçerli". Outputs are keys, so they
// come back in wiping holders, and nothing derived on the way (the
// pseudo-random key, the output blocks, the HMAC states) outlives a call
// unwiped: salts, input keys and pseudo-random keys are often secrets.
//
// The `_into` forms may write over the buffer of `prk`, `salt` or `ikm`;
// `out` must not overlap `info`.

#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"

namespace qv::crypto {

inline constexpr std::size_t kHkdfMaxLength = 255 * 32;

// HKDF-Expand with `prk` used directly as the pseudo-random key (no extract
// step), writing out.size() bytes.
void hkdf_expand_into(Key32 prk, ByteView info, std::span<std::uint8_t> out);
SecretBytes hkdf_expand(Key32 prk, ByteView info, std::size_t length);
template <std::size_t N>
Secret<N> hkdf_expand_key(Key32 prk, ByteView info) {
  Secret<N> out;
  hkdf_expand_into(prk, info, out.span());
  return out;
}

// HKDF-Extract(salt, ikm) then HKDF-Expand(info). A salt may have any
// length (the protocol's are 32 or 16 bytes, or none); an empty salt is "no
// salt", which RFC 5869 defines as 32 zero bytes (both give the same
// output).
void hkdf_sha256_into(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);
SecretBytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);
template <std::size_t N>
Secret<N> hkdf_sha256_key(ByteView salt, ByteView ikm, ByteView info) {
  Secret<N> out;
  hkdf_sha256_into(salt, ikm, info, out.span());
  return out;
}

}  // namespace qv::crypto
