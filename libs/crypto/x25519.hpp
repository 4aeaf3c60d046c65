#pragma once
// X25519 (RFC 7748). Secrets are 32 random bytes, clamped by the function.

#include <optional>

#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"

namespace qv::crypto {

// The public key of `secret`.
Array<32> x25519_public(Key32 secret);

// X25519(secret, their_public). None when the result is all zero, which
// happens exactly for a peer key of small order; callers treat that as a
// malformed key.
std::optional<Secret<32>> x25519(Key32 secret, Key32 their_public);

struct X25519KeyPair {
  Secret<32> secret;
  Array<32> public_key;

  static X25519KeyPair generate();
  static X25519KeyPair from_secret(Secret<32> secret);
};

}  // namespace qv::crypto
