#pragma once
// Write authorisation: blinded Ed25519 write keys.
//
// A write into an authorised relay slot carries a signature by the writer's
// write key multiplied by a per-slot blinding value, so each slot is bound
// to a different key and the keys of two slots cannot be linked. A reader
// who knows the writer's public key and the blinding value computes the same
// blinded key, and from it the effective slot where the blob lies.
//
//   x       = SHA-512("vellmoran/v1/wauth-gen" ‖ seed) mod l
//   prefix  = HKDF-Expand(seed, "vellmoran/v1/wauth-prefix", 32)
//   A       = x·B                       (the write public key)
//   b       = β mod l, x′ = b·x, A′ = x′·B = b·A
//   r       = SHA-512("vellmoran/v1/wauth-nonce" ‖ prefix ‖ β ‖ M) mod l
//   R = r·B, c = SHA-512(R ‖ A′ ‖ M) mod l, s = r + c·x′
//   proof   = A′ ‖ R ‖ s                (96 bytes)
//
// Bytes 32..95 of a proof are an ordinary Ed25519 signature (RFC 8032, no
// prehash, no context) of M under A′; only the nonce derivation differs from
// RFC 8032 signing, and the signature is deterministic. β enters the nonce
// hash as its raw 32 bytes and the scalar multiplication reduced mod l.
//
// No library signs with a raw scalar, so the signature is composed from
// libsodium's Ed25519 scalar and point functions.

#include <optional>

#include "crypto/bytes.hpp"
#include "crypto/hash.hpp"
#include "crypto/secret.hpp"

namespace qv::crypto {

inline constexpr std::size_t kWriteAuthProofSize = 96;
// A′ ‖ R ‖ s.
using WriteAuthProof = Array<kWriteAuthProofSize>;

// The secret half of a write key: the scalar x and the nonce prefix, 64
// bytes in all, wiped when dropped. Move-only.
class WriteAuthKey {
 public:
  WriteAuthKey(Key32 scalar, Key32 nonce_prefix) noexcept
      : scalar_(scalar), nonce_prefix_(nonce_prefix) {}

  Key32 scalar() const noexcept { return scalar_.view(); }
  Key32 nonce_prefix() const noexcept { return nonce_prefix_.view(); }

 private:
  Secret<32> scalar_;
  Secret<32> nonce_prefix_;
};

// SHA-512 of the concatenated parts, reduced mod l (wide reduction).
Secret<32> hash_to_scalar(Parts parts);

WriteAuthKey wauth_key_from_seed(Key32 seed);

// x·B, compressed: the write public key a peer stores and blinds.
Array<32> wauth_public_key(const WriteAuthKey& key);

// (β mod l)·A, compressed. None when `public_key` is not a point this
// system accepts as a write key: not a canonical encoding, not on the curve,
// of small order, or carrying a torsion component (outside the prime-order
// subgroup that every honest key x·B lies in).
//
// Whether a key is refused depends on the key alone, never on β: a key that
// is accepted once is accepted with every blinding value, so a key checked
// when it is stored can never fail when it is used later. (A β that reduces
// to 0 gives the neutral point, as the arithmetic says; an HKDF output does
// that with probability 2^-252.)
std::optional<Array<32>> blind_public_key(Key32 public_key, Key32 blinding);

// Whether `public_key` can be stored as a peer's write key: exactly when
// blind_public_key accepts it, which it then does for every blinding value.
bool is_valid_write_public_key(Key32 public_key);

// The 96-byte proof that authorises writing `message` (a write digest)
// under the key blinded by `blinding`. Deterministic; cannot fail. Every
// temporary scalar and hash is wiped.
WriteAuthProof wauth_sign_blinded(const WriteAuthKey& key, Key32 blinding, ByteView message);

// SHA-256("vellmoran/v1/wauth-msg" ‖ slot ‖ SHA-256(payload)): the message
// that is signed for a write of `payload` into `slot`.
Array<32> wauth_message_digest(View<32> slot, ByteView payload);

namespace detail {
// The signature from a raw scalar (reduced mod l here, so an unreduced one
// is accepted) and nonce prefix; wauth_sign_blinded is this with the key's
// own two halves.
WriteAuthProof wauth_sign_blinded_with(Key32 scalar, Key32 nonce_prefix, Key32 blinding,
                                       ByteView message);
}  // namespace detail

}  // namespace qv::crypto
