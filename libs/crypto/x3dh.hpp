#pragma once
// X3DH key agreement over X25519.
//
// The invitee is the initiator: a fresh identity key and ephemeral key for
// every answer. The inviter is the responder, with the identity, signed and
// one-time prekeys of one invite. Both derive
//   HKDF-SHA256(salt = 32 zero bytes,
//               ikm = 32 × 0xFF ‖ DH1 ‖ DH2 ‖ DH3 [‖ DH4],
//               info = "vellmoran/v1/x3dh", 32)
// where DH1 = X25519(IK_a, SPK_b), DH2 = X25519(EK_a, IK_b),
// DH3 = X25519(EK_a, SPK_b), DH4 = X25519(EK_a, OPK_b).

#include <optional>

#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"

namespace qv::crypto {

// The shared secret, or none when any X25519 output is all zero (a peer key
// of small order). Every DH output and the hashed buffer are wiped.
std::optional<Secret<32>> x3dh_initiate(Key32 ik_secret, Key32 ek_secret, Key32 their_ik,
                                        Key32 their_spk, std::optional<Key32> their_opk);

std::optional<Secret<32>> x3dh_respond(Key32 ik_secret, Key32 spk_secret,
                                       std::optional<Key32> opk_secret, Key32 their_ik,
                                       Key32 their_ek);

}  // namespace qv::crypto
