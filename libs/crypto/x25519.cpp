/*
 * Wraps libsodium's X25519 calls: x25519_public derives a public key, x25519 returns a shared
 * secret or none, and X25519KeyPair builds both halves from a random or given secret.
 */
#include "crypto/x25519.hpp"

#include <sodium.h>

#include "crypto/sodium.hpp"
#include "platform/fatal.hpp"

namespace qv::crypto {

Array<32> x25519_public(Key32 secret) {
  ensure_sodium();
  Array<32> pub;
  // A failure of the base multiplication ends the process through fatal instead of returning a
  // key.
  if (crypto_scalarmult_base(pub.data(), secret.data()) != 0) fatal("X25519 taban çarpımı");
  return pub;
}

std::optional<Secret<32>> x25519(Key32 secret, Key32 their_public) {
  ensure_sodium();
  Secret<32> shared;
  // libsodium refuses (returns -1) when the result is all zero.
  if (crypto_scalarmult(shared.data(), secret.data(), their_public.data()) != 0) {
    return std::nullopt;
  }
  return shared;
}

X25519KeyPair X25519KeyPair::generate() { return from_secret(Secret<32>::random()); }

// The public half is computed before the secret is moved into the pair.
X25519KeyPair X25519KeyPair::from_secret(Secret<32> secret) {
  Array<32> pub = x25519_public(secret);
  return {std::move(secret), pub};
}

}  // namespace qv::crypto
