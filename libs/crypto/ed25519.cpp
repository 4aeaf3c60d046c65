/*
 * Wraps libsodium's seed-based Ed25519 calls. Key derivation and signing each expand the 32-byte
 * seed into a keypair, with the 64-byte secret key held in a Secret. Verification passes straight
 * through.
 */
#include "crypto/ed25519.hpp"

#include <sodium.h>

#include "crypto/sodium.hpp"
#include "platform/fatal.hpp"

namespace qv::crypto {

Array<32> ed25519_public_key(Key32 seed) {
  ensure_sodium();
  Array<32> pk;
  Secret<64> sk;  // seed ‖ public key
  // The expanded secret key is discarded, and only the public half is returned.
  if (crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()) != 0) {
    fatal("signature operation failed");
  }
  return pk;
}

Ed25519Signature ed25519_sign(Key32 seed, ByteView message) {
  ensure_sodium();
  Array<32> pk;
  Secret<64> sk;
  Ed25519Signature sig;
  if (crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()) != 0 ||
      crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data()) != 0) {
    fatal("signature operation failed");
  }
  return sig;
}

bool ed25519_verify(Key32 public_key, View<kEd25519SignatureSize> signature, ByteView message) {
  ensure_sodium();
  // libsodium returns 0 only when the signature verifies.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace qv::crypto
