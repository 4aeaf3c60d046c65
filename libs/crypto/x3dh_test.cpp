/*
 * Checks that the initiator and responder reach the same secret with and without the one-time
 * prekey, that fresh ephemeral keys change the secret, and that an all-zero or small-order key in
 * any peer position yields none on either side.
 */
#include "crypto/x3dh.hpp"

#include <gtest/gtest.h>

#include "crypto/x25519.hpp"

namespace qv::crypto {
namespace {

// Every Parties object generates fresh random key pairs, so each test uses different keys on each
// run.
struct Parties {
  X25519KeyPair a_ik = X25519KeyPair::generate(), a_ek = X25519KeyPair::generate();
  X25519KeyPair b_ik = X25519KeyPair::generate(), b_spk = X25519KeyPair::generate(),
                b_opk = X25519KeyPair::generate();
};

TEST(X3dh, BothSidesAgreeWithAndWithoutTheOneTimePrekey) {
  const Parties p;
  const auto i4 = x3dh_initiate(p.a_ik.secret, p.a_ek.secret, p.b_ik.public_key, p.b_spk.public_key,
                                Key32(p.b_opk.public_key));
  const auto r4 = x3dh_respond(p.b_ik.secret, p.b_spk.secret, Key32(p.b_opk.secret),
                               p.a_ik.public_key, p.a_ek.public_key);
  const auto i3 = x3dh_initiate(p.a_ik.secret, p.a_ek.secret, p.b_ik.public_key, p.b_spk.public_key,
                                std::nullopt);
  const auto r3 = x3dh_respond(p.b_ik.secret, p.b_spk.secret, std::nullopt, p.a_ik.public_key,
                               p.a_ek.public_key);
  ASSERT_TRUE(i4 && r4 && i3 && r3);
  EXPECT_TRUE(*i4 == *r4);
  EXPECT_TRUE(*i3 == *r3);
  // The four-output and three-output secrets hash inputs of different lengths, so they must
  // differ.
  EXPECT_FALSE(*i4 == *i3);

  // A different ephemeral key gives a different secret.
  const auto other =
      x3dh_initiate(p.a_ik.secret, X25519KeyPair::generate().secret, p.b_ik.public_key,
                    p.b_spk.public_key, Key32(p.b_opk.public_key));
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other == *i4);
}

TEST(X3dh, ZeroOrSmallOrderKeysGiveNothingOnEitherSide) {
  const Parties p;
  const Array<32> zero{};
  Array<32> one{};
  one[0] = 1;  // the point of order 1... as a u-coordinate, order 4 on the curve
  // Each bad key is tried in turn in every position where a peer's public key enters, on both
  // sides; each must make the result empty.
  for (const Array<32>& bad : {zero, one}) {
    // Initiator side: each of the responder's keys in turn.
    EXPECT_FALSE(x3dh_initiate(p.a_ik.secret, p.a_ek.secret, bad, p.b_spk.public_key,
                               Key32(p.b_opk.public_key)));
    EXPECT_FALSE(x3dh_initiate(p.a_ik.secret, p.a_ek.secret, p.b_ik.public_key, bad,
                               Key32(p.b_opk.public_key)));
    EXPECT_FALSE(x3dh_initiate(p.a_ik.secret, p.a_ek.secret, p.b_ik.public_key, p.b_spk.public_key,
                               Key32(bad)));
    // Responder side: the initiator's identity or ephemeral key.
    EXPECT_FALSE(
        x3dh_respond(p.b_ik.secret, p.b_spk.secret, Key32(p.b_opk.secret), bad, p.a_ek.public_key));
    EXPECT_FALSE(
        x3dh_respond(p.b_ik.secret, p.b_spk.secret, Key32(p.b_opk.secret), p.a_ik.public_key, bad));
  }
}

}  // namespace
}  // namespace qv::crypto
