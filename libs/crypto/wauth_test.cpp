/*
 * Checks blinded write proofs against two independent Ed25519 verifiers, libsodium and OpenSSL:
 * bytes 32..95 of each proof must pass as a standard signature under its first 32 bytes. Keys,
 * digests and proofs come from fixed hashes. The tests then flip bytes of the slot, payload and
 * proof, vary the blinding value, and check that blind_public_key and is_valid_write_public_key
 * refuse the same crafted and arbitrary keys. The helpers verifies and reduced are shared by
 * several tests.
 */
#include "crypto/wauth.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

#include "crypto/hash.hpp"
#include "crypto/sodium.hpp"

namespace qv::crypto {
namespace {

// Fixed inputs derived by hashing constant strings, so every run signs and checks the same bytes.
const Array<32> kSeed = sha256(as_bytes("write seed"));
const Array<32> kBlind = sha256(as_bytes("leaf blinding value"));
const Array<32> kWauthSlot = sha256(as_bytes("slot address"));

// The group order l, little-endian.
constexpr Array<32> kOrder{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
// A point of order 8 (y =
// 2707385501144840649318225287225658788936804267575313519463743609750303402022).
constexpr Array<32> kOrder8{0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
                            0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
                            0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};
// The encoding with y = 1 and x = 0, the neutral point, which a blinding value of 0 mod l
// produces.
constexpr Array<32> kNeutral{1};

// Byte i is (i·13 + 5) mod 256, for example 5, 18, 31 for i = 0, 1, 2, so neighbouring bytes
// differ and flipping any one of them gives a new payload.
Bytes payload() {
  Bytes p(4096);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return p;
}

// The size check comes first because crypto_sign_verify_detached reads exactly 64 signature bytes
// and takes no length.
bool sodium_verifies(View<32> key, ByteView sig, ByteView message) {
  ensure_sodium();
  return sig.size() == 64 &&
         crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0;
}

bool openssl_verifies(View<32> key, ByteView sig, ByteView message) {
  // The unique_ptr deleters free the key and context on every return path, including when one of
  // them failed to allocate.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 in OpenSSL is one-shot: the digest argument of the init must be null, and
  // EVP_DigestVerify takes the whole message at once.
  return pkey && ctx &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

// Both independent verifiers, and they must agree.
bool verifies(const WriteAuthProof& proof, ByteView message) {
  // A proof is A′ ‖ R ‖ s; the first 32 bytes serve as the public key and the remaining 64 as the
  // signature.
  const View<32> key = std::span(proof).first<32>();
  const ByteView sig = std::span(proof).subspan(32);
  const bool by_sodium = sodium_verifies(key, sig, message);
  // A disagreement is recorded as a test failure, but the result returned is libsodium's alone.
  EXPECT_EQ(by_sodium, openssl_verifies(key, sig, message));
  return by_sodium;
}

// Zero-extends the 32 bytes to 64 and applies the wide reduction, giving v mod l; for 32 bytes of
// 0xFF (2^256 − 1, above l) the result differs from the input.
Array<32> reduced(View<32> v) {
  ensure_sodium();
  Array<64> wide{};
  std::copy(v.begin(), v.end(), wide.begin());
  Array<32> out;
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  return out;
}

TEST(WriteAuth, ProofIsAnEd25519SignatureUnderTheBlindedKey) {
  const WriteAuthKey key = wauth_key_from_seed(kSeed);
  const Array<32> pub = wauth_public_key(key);
  const Array<32> digest = wauth_message_digest(kWauthSlot, payload());
  const WriteAuthProof proof = wauth_sign_blinded(key, kBlind, digest);

  EXPECT_TRUE(verifies(proof, digest));
  // Dereferencing is sound only because an honest key x·B is accepted; the signer and a reader
  // must reach the same A′.
  EXPECT_EQ(to_hex(std::span(proof).first(32)), to_hex(*blind_public_key(pub, kBlind)));
  // Not under the unblinded key.
  EXPECT_FALSE(sodium_verifies(pub, std::span(proof).subspan(32), digest));
  EXPECT_FALSE(openssl_verifies(pub, std::span(proof).subspan(32), digest));
  // The public key is the ordinary Ed25519 point of the scalar.
  EXPECT_TRUE(is_valid_write_public_key(pub));
}

TEST(WriteAuth, AnyChangedByteOfSlotPayloadOrProofFails) {
  const WriteAuthKey key = wauth_key_from_seed(kSeed);
  const Bytes body = payload();
  // The proof signs the digest, not the payload, so the same digest is recomputed for the check.
  const WriteAuthProof proof = wauth_sign_blinded(key, kBlind, wauth_message_digest(kWauthSlot, body));
  ASSERT_TRUE(verifies(proof, wauth_message_digest(kWauthSlot, body)));

  for (std::size_t i = 0; i < kWauthSlot.size(); ++i) {
    Array<32> slot = kWauthSlot;
    slot[i] ^= 0x01;
    EXPECT_FALSE(verifies(proof, wauth_message_digest(slot, body))) << "slot byte " << i;
  }
  for (std::size_t i = 0; i < body.size(); ++i) {
    Bytes changed = body;
    changed[i] ^= 0x80;
    // ASSERT stops at the first payload byte that still verifies, instead of reporting up to 4096
    // failures.
    ASSERT_FALSE(verifies(proof, wauth_message_digest(kWauthSlot, changed))) << "payload byte " << i;
  }
  // Dropping the last byte changes the length fed to SHA-256, so truncation alone must also break
  // the proof.
  EXPECT_FALSE(verifies(proof, wauth_message_digest(kWauthSlot, ByteView(body).first(4095))));
  for (std::size_t i = 0; i < proof.size(); ++i) {
    // Both the lowest and the highest bit of each of the 96 bytes are flipped, 192 variants in
    // all; in byte 31 of A′ the highest bit is the sign of x.
    for (std::uint8_t bit : {0x01, 0x80}) {
      WriteAuthProof changed = proof;
      changed[i] ^= bit;
      EXPECT_FALSE(verifies(changed, wauth_message_digest(kWauthSlot, body))) << "proof byte " << i;
    }
  }
}

TEST(WriteAuth, DeterministicAndBoundToTheMessage) {
  const WriteAuthKey key = wauth_key_from_seed(kSeed);
  const Array<32> m1 = wauth_message_digest(kWauthSlot, as_bytes("one"));
  Array<32> m2 = m1;
  m2[0] ^= 1;
  const WriteAuthProof a = wauth_sign_blinded(key, kBlind, m1);
  EXPECT_EQ(wauth_sign_blinded(key, kBlind, m1), a);
  const WriteAuthProof b = wauth_sign_blinded(key, kBlind, m2);
  // A′ depends only on the key and the blinding value, so changing the message leaves it
  // unchanged.
  EXPECT_EQ(to_hex(std::span(a).first(32)), to_hex(std::span(b).first(32)));  // same A′
  // The nonce hash takes M, so a one-bit change of the message changes r and therefore R and s.
  EXPECT_NE(to_hex(std::span(a).subspan(32, 32)), to_hex(std::span(b).subspan(32, 32)));  // R
  EXPECT_NE(to_hex(std::span(a).subspan(64)), to_hex(std::span(b).subspan(64)));          // s
  EXPECT_TRUE(verifies(b, m2));
  // Another blinding value gives another, unlinkable key.
  const Array<32> other_blind = sha256(as_bytes("next leaf"));
  const WriteAuthProof c = wauth_sign_blinded(key, other_blind, m1);
  EXPECT_NE(to_hex(std::span(c).first(32)), to_hex(std::span(a).first(32)));
  EXPECT_TRUE(verifies(c, m1));
}

// Blinding with all 0xFF bytes checks the split the header describes: β enters the key reduced mod
// l but the nonce hash raw.
TEST(WriteAuth, UnreducedBlindingIsReducedForTheKeyButNotForTheNonce) {
  const WriteAuthKey key = wauth_key_from_seed(kSeed);
  const Array<32> pub = wauth_public_key(key);
  Array<32> raw;
  raw.fill(0xFF);
  const Array<32> red = reduced(raw);
  ASSERT_NE(red, raw);
  const Array<32> m = wauth_message_digest(kWauthSlot, as_bytes("x"));
  const WriteAuthProof by_raw = wauth_sign_blinded(key, raw, m);
  const WriteAuthProof by_reduced = wauth_sign_blinded(key, red, m);
  // raw and red are equal mod l, so both give the same b and therefore the same A′.
  EXPECT_EQ(to_hex(std::span(by_raw).first(32)), to_hex(std::span(by_reduced).first(32)));
  EXPECT_EQ(*blind_public_key(pub, raw), *blind_public_key(pub, red));
  // The nonce hashes the raw 32 bytes of β, so the two nonces differ even though the keys match.
  EXPECT_NE(to_hex(std::span(by_raw).subspan(32, 32)),
            to_hex(std::span(by_reduced).subspan(32, 32)));
  EXPECT_TRUE(verifies(by_raw, m));
  EXPECT_TRUE(verifies(by_reduced, m));
}

// Keys a peer could send that decode to curve points but that no honest
// key x·B ever is. Each must be refused by the check made when the key is
// stored, and by every later blinding alike; were the two checks different,
// a stored key could stop the process when a receive address is computed.
TEST(WriteAuth, KeyCheckAndBlindingRefuseTheSameKeysForEveryBlindingValue) {
  ensure_sodium();
  const Array<32> honest = wauth_public_key(wauth_key_from_seed(kSeed));
  Array<32> torsioned;
  // Adding the order-8 point gives a key that decodes and lies on the curve but has a torsion
  // component; a return of 0 means the sum was computed.
  ASSERT_EQ(crypto_core_ed25519_add(torsioned.data(), honest.data(), kOrder8.data()), 0);
  Array<32> zero{}, minus_one, non_canonical_one{}, not_on_curve{};
  minus_one.fill(0xFF);
  minus_one[0] = 0xEC;
  minus_one[31] = 0x7F;  // y = p − 1, order 2
  non_canonical_one.fill(0xFF);
  non_canonical_one[0] = 0xEE;
  non_canonical_one[31] = 0x7F;  // y = p + 1
  not_on_curve[0] = 2;           // y = 2 has no x
  Array<32> order8_negated = kOrder8;
  // In the encoding the top bit of the last byte is the sign of x, so this is the negation of
  // kOrder8, which has the same y.
  order8_negated[31] |= 0x80;

  struct Case {
    const char* name;
    Array<32> key;
    bool accepted;
  };
  const Case cases[] = {
      {"honest", honest, true},
      {"honest, other seed", wauth_public_key(wauth_key_from_seed(kWauthSlot)), true},
      {"torsioned", torsioned, false},
      {"order 8", kOrder8, false},
      {"order 8, other sign", order8_negated, false},
      {"neutral", kNeutral, false},
      {"order 4 (y = 0)", zero, false},
      {"order 2", minus_one, false},
      {"non-canonical neutral", non_canonical_one, false},
      {"not on the curve", not_on_curve, false},
  };
  Array<32> all_ff;
  all_ff.fill(0xFF);
  const Array<32> blindings[] = {
      kBlind, sha256(as_bytes("b2")), Array<32>{1}, Array<32>{8}, Array<32>{}, kOrder, all_ff};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_write_public_key(c.key), c.accepted);
    for (const Array<32>& b : blindings) {
      EXPECT_EQ(blind_public_key(c.key, b).has_value(), c.accepted) << to_hex(b);
    }
  }
  // The torsioned key really is a curve point (it decodes, so a check for
  // "decodes to a point" alone would have let it through).
  Array<32> back;
  EXPECT_EQ(crypto_core_ed25519_sub(back.data(), torsioned.data(), kOrder8.data()), 0);
  EXPECT_EQ(back, honest);
}

TEST(WriteAuth, KeyCheckAgreesWithBlindingOnArbitraryBytes) {
  unsigned accepted = 0, refused = 0;
  for (unsigned i = 0; i < 300; ++i) {
    // Arbitrary bytes (mostly refused) and honest keys (all accepted).
    const Array<32> raw = sha256({as_bytes("arbitrary"), Array<1>{static_cast<std::uint8_t>(i)},
                                  Array<1>{static_cast<std::uint8_t>(i >> 8)}});
    // For i = 0..299 every third i is an honest key, 100 in all, which is why accepted must reach
    // at least 100.
    const Array<32> key = i % 3 == 0 ? wauth_public_key(wauth_key_from_seed(raw)) : raw;
    const bool valid = is_valid_write_public_key(key);
    (valid ? accepted : refused) += 1;
    // The blinding values include zero and the key's own raw bytes; each must agree with the key
    // check.
    for (const Array<32>& b : {kBlind, raw, Array<32>{}}) {
      ASSERT_EQ(blind_public_key(key, b).has_value(), valid) << to_hex(key);
    }
  }
  EXPECT_GE(accepted, 100u);
  EXPECT_GT(refused, 0u);
}

TEST(WriteAuth, ABlindingValueOfZeroModLGivesTheNeutralPointOnBothSides) {
  const WriteAuthKey key = wauth_key_from_seed(kSeed);
  const Array<32> pub = wauth_public_key(key);
  // The zero array and l both reduce to 0, so each must give the neutral point in blind_public_key
  // and in the signer's A′ alike.
  for (const Array<32>& b : {Array<32>{}, kOrder}) {
    EXPECT_EQ(*blind_public_key(pub, b), kNeutral);
    // The signer has no failure path, so the proof is produced even with the neutral key.
    const WriteAuthProof proof = wauth_sign_blinded(key, b, as_bytes("m"));
    EXPECT_EQ(to_hex(std::span(proof).first(32)), to_hex(kNeutral));
  }
}

TEST(WriteAuth, MessageDigestHashesThePayloadFirst) {
  const Bytes body = payload();
  Bytes changed = body;
  // Byte 100 is flipped to show that the digest follows the payload's content.
  changed[100] ^= 1;
  const Array<32> d = wauth_message_digest(kWauthSlot, body);
  EXPECT_NE(wauth_message_digest(kWauthSlot, changed), d);
  // Equal to the digest of the label, slot and the payload's SHA-256: two
  // payloads are told apart only by their hashes.
  EXPECT_EQ(d, sha256({as_bytes("vellmoran/v1/wauth-msg"), kWauthSlot, sha256(body)}));
  // An empty payload is hashed as the SHA-256 of empty input, not skipped.
  EXPECT_EQ(wauth_message_digest(kWauthSlot, {}),
            sha256({as_bytes("vellmoran/v1/wauth-msg"), kWauthSlot, sha256(ByteView{})}));
}

}  // namespace
}  // namespace qv::crypto
