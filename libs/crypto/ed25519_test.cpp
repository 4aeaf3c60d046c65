/*
 * Checks the Ed25519 wrapper against fixed vectors and against tampering. The public key,
 * signature and verification result must match the given hex. Verification must fail after any
 * change to the message, the signature or the key, and for keys that are not usable points.
 */
#include "crypto/ed25519.hpp"

#include <gtest/gtest.h>

namespace qv::crypto {
namespace {

// Parses exactly 32 bytes of hex. A wrong length or bad hex records a test failure and returns
// zeros instead of aborting the test.
Array<32> hex32(std::string_view h) {
  Array<32> a{};
  const auto b = from_hex(h);
  EXPECT_TRUE(b && b->size() == 32);
  if (b && b->size() == 32) std::copy(b->begin(), b->end(), a.begin());
  return a;
}

// RFC 8032 section 7.1, tests 1 and 2.
TEST(Ed25519, MatchesTheRfcVectorsAndVerifies) {
  struct Case {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
       "f9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Case& c : cases) {
    const Array<32> seed = hex32(c.seed);
    // The first case's message is the empty string, which parses to an empty vector, so signing an
    // empty message is covered.
    const Bytes msg = *from_hex(c.msg);
    EXPECT_EQ(to_hex(ed25519_public_key(seed)), c.pub);
    const Ed25519Signature sig = ed25519_sign(seed, msg);
    EXPECT_EQ(to_hex(sig), c.sig);
    EXPECT_TRUE(ed25519_verify(hex32(c.pub), sig, msg));
  }
}

TEST(Ed25519, RefusesChangedMessagesSignaturesKeysAndNonPoints) {
  // Array<32>{7} is a seed whose first byte is 7 and whose other 31 bytes are zero.
  const Array<32> seed{7};
  const Array<32> pub = ed25519_public_key(seed);
  const Bytes msg{1, 2, 3};
  const Ed25519Signature sig = ed25519_sign(seed, msg);
  ASSERT_TRUE(ed25519_verify(pub, sig, msg));

  EXPECT_FALSE(ed25519_verify(pub, sig, Bytes{1, 2, 4}));
  // Flips the low bit of each of the 64 bytes in turn, so both the R half and the S half of the
  // signature are exercised.
  for (std::size_t i = 0; i < sig.size(); ++i) {
    Ed25519Signature bad = sig;
    bad[i] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(pub, bad, msg)) << "signature byte " << i;
  }
  // A valid public key from a different seed must also be refused.
  EXPECT_FALSE(ed25519_verify(ed25519_public_key(Array<32>{8}), sig, msg));
  // y = 2 is not the y-coordinate of any point; the neutral point (y = 1)
  // is of small order.
  EXPECT_FALSE(ed25519_verify(Array<32>{2}, sig, msg));
  EXPECT_FALSE(ed25519_verify(Array<32>{1}, sig, msg));
}

}  // namespace
}  // namespace qv::crypto
