#pragma once
// Ed25519 identity keys (RFC 8032, no prehash, no context).
//
// A pairing's identity keys are 32-byte seeds: the inviter's signs its
// prekey bundle, the invitee's signs the proof inside its answer. They live
// only as long as one pairing.

#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"

namespace qv::crypto {

inline constexpr std::size_t kEd25519SignatureSize = 64;
using Ed25519Signature = Array<kEd25519SignatureSize>;

// The public key of a seed.
Array<32> ed25519_public_key(Key32 seed);

// The RFC 8032 signature of `message` under the key of `seed`. The expanded
// secret key is wiped. A failure cannot happen for any seed and stops the
// process with "signature operation failed".
Ed25519Signature ed25519_sign(Key32 seed, ByteView message);

// RFC 8032 verification. False when `public_key` does not decode as a point
// (or is of small order), when the signature is not canonical, or when it
// does not verify.
bool ed25519_verify(Key32 public_key, View<kEd25519SignatureSize> signature, ByteView message);

}  // namespace qv::crypto
