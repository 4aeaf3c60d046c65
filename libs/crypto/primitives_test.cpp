// Standard known answers that pin how each primitive is wired, and the
// failure behaviour the protocol relies on.
#include <argon2.h>
#include <gtest/gtest.h>

#include <functional>

#include "crypto/aead.hpp"
#include "crypto/argon2.hpp"
#include "crypto/hash.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/x25519.hpp"

namespace qv::crypto {
namespace {

// Turns a hex string into test bytes. A bad string adds a non-fatal failure and returns empty
// bytes, so the test keeps running and fails at its own comparisons instead of crashing here.
Bytes hex(std::string_view h) {
  auto b = from_hex(h);
  if (!b) ADD_FAILURE() << "bad hex in test: " << h;
  return b.value_or(Bytes{});
}

// Makes a fixed-size array from hex. A length other than N is reported, and at most N bytes are
// copied into a zeroed array: a short string leaves trailing zeros and a long one is cut, so `a`
// is never overrun.
template <std::size_t N>
Array<N> arr(std::string_view h) {
  Array<N> a{};
  const Bytes b = hex(h);
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

// RFC 5869, test cases 1, 2 and 3.
TEST(Hkdf, Rfc5869) {
  // Input keying material of 22 bytes of 0x0b, shared by cases 1 and 3.
  const Bytes ikm(22, 0x0b);
  const auto okm1 =
      hkdf_sha256(hex("000102030405060708090a0b0c"), ikm, hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  EXPECT_EQ(to_hex(okm1),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Expand alone from the case's pseudo-random key gives the same bytes.
  const auto prk1 = arr<32>("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // Expand alone must reproduce the full extract-and-expand output. This isolates expand: a fault
  // only in extract would fail okm1 but not this line.
  EXPECT_TRUE(hkdf_expand(prk1, hex("f0f1f2f3f4f5f6f7f8f9"), 42) == okm1);

  // Case 3 uses the same input with an empty salt and empty info.
  const auto okm3 = hkdf_sha256({}, ikm, {}, 42);
  EXPECT_EQ(to_hex(okm3),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // No salt is 32 zero bytes.
  const Array<32> zeros{};
  EXPECT_TRUE(hkdf_sha256(zeros, ikm, {}, 42) == okm3);

  // Case 2: an 80-byte salt (longer than an HMAC block, so hashed first),
  // 80-byte input and info, three blocks of output.
  Bytes ikm2(80), salt2(80), info2(80);
  // The three inputs count up over 0x00–0x4f, 0x60–0xaf and 0xb0–0xff. The last info byte is
  // exactly 0xff, so the casts never wrap.
  for (std::size_t i = 0; i < 80; ++i) {
    ikm2[i] = static_cast<std::uint8_t>(i);
    salt2[i] = static_cast<std::uint8_t>(0x60 + i);
    info2[i] = static_cast<std::uint8_t>(0xb0 + i);
  }
  const std::string okm2 =
      "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e59"
      "0e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87";
  // 82 bytes takes three 32-byte blocks, 32 + 32 + 18, with the last block cut.
  EXPECT_EQ(to_hex(hkdf_sha256(salt2, ikm2, info2, 82)), okm2);
  const auto prk2 = arr<32>("06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244");
  // As in case 1, expand from the given pseudo-random key must match the whole derivation.
  EXPECT_EQ(to_hex(hkdf_expand(prk2, info2, 82)), okm2);
}

TEST(Hkdf, ExtractOfEmptyInputMatchesHmacDefinition) {
  // An extract with an empty input is used by the onion rotation: check it
  // against HMAC directly, PRK = HMAC(salt, "") and T1 = HMAC(PRK, info ‖ 1).
  const Array<32> salt =
      arr<32>("a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0");
  const ByteView info = as_bytes("context");
  // HMAC over an empty view gives the pseudo-random key. That key then keys the single expand
  // block on the next line.
  const Array<32> prk = hmac_sha256(salt, ByteView{});
  // One block suffices because 32 output bytes is exactly one SHA-256 output. The list form hashes
  // info followed by the counter byte 0x01.
  const Array<32> t1 = hmac_sha256(prk, {info, hex("01")});
  // Compared as hex so that a mismatch prints both values.
  EXPECT_EQ(to_hex(hkdf_sha256(salt, {}, info, 32)), to_hex(t1));
}

TEST(Hkdf, LongerOutputExtendsTheShorterOne) {
  const Array<32> prk = sha256(as_bytes("prk"));
  // In expand, each block depends only on the blocks before it, so the first 32 of 96 bytes must
  // equal a 32-byte output.
  const auto leaf = hkdf_expand(prk, as_bytes("vellmoran/v1/addr-leaf"), 96);
  const auto head = hkdf_expand(prk, as_bytes("vellmoran/v1/addr-leaf"), 32);
  EXPECT_TRUE(ct_equal(leaf.view().first(32), head));
  // The longest output, all 255 blocks, against digests of an independent
  // computation.
  const auto longest = hkdf_expand(prk, {}, kHkdfMaxLength);
  // The expand counter is one byte, so the longest output is 255 blocks of 32 bytes: 8160.
  EXPECT_EQ(longest.size(), 8160u);
  // A digest stands in for the 8160 bytes so that the test need not embed them.
  EXPECT_EQ(to_hex(sha256(longest)),
            "8d162810bd2e5c2a4ec189748c5f492815d8b89227c939b90d29d19f0be203e7");
  EXPECT_EQ(to_hex(sha256(hkdf_sha256(as_bytes("long output salt"), as_bytes("ikm"),
                                      as_bytes("info"), kHkdfMaxLength))),
            "90cf97f9a14546150f03f50c91bcf60f6911e4a430f20e594d8c42617ff33e72");
}

TEST(Hkdf, OutputMayOverwriteItsKey) {
  // A chain step derives the next key into the buffer of the current one.
  Array<32> key = sha256(as_bytes("chain"));
  // The expected value goes into its own buffer before `key` is overwritten.
  const auto expected = hkdf_expand(key, as_bytes("next"), 32);
  // The same array is both the key and the output, so expand must read the key before it writes
  // over it.
  hkdf_expand_into(key, as_bytes("next"), key);
  EXPECT_TRUE(ct_equal(key, expected));

  Array<32> ikm = sha256(as_bytes("ikm"));
  const auto from_extract = hkdf_sha256(as_bytes("salt"), ikm, as_bytes("next"), 32);
  // The same holds when extract and expand run together, with ikm as both input and output.
  hkdf_sha256_into(as_bytes("salt"), ikm, as_bytes("next"), ikm);
  EXPECT_TRUE(ct_equal(ikm, from_extract));
}

TEST(HkdfDeathTest, LengthAboveTheLimitStops) {
  const Array<32> prk{};
  // 8161 is one past the 8160 limit. EXPECT_DEATH runs each call in a child process and matches
  // its stderr against the pattern. Both entry points must stop.
  EXPECT_DEATH(hkdf_expand(prk, {}, 8161), "okm uzunluğu geçerli");
  EXPECT_DEATH(hkdf_sha256({}, {}, {}, 8161), "okm uzunluğu geçerli");
}

// XChaCha20-Poly1305, the IETF draft's test vector A.3.1.
TEST(Aead, XChaChaDraftVector) {
  const auto key = arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = arr<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  const Bytes ad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string_view text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const std::string expected =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4e"
      "da7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2"
      "383565d3fff921f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  // Sealed output is the ciphertext followed by the 16-byte tag. In `expected`, the final 32 hex
  // digits are that tag.
  const Bytes sealed = aead_seal(key, nonce, as_bytes(text), ad);
  EXPECT_EQ(to_hex(sealed), expected);
  // Opening with the same key, nonce and associated data must return the text exactly.
  const auto opened = aead_open(key, nonce, sealed, ad);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(ct_equal(*opened, as_bytes(text)));
}

TEST(Aead, OpenRefusesEveryTamperAndShortInput) {
  const Array<32> key = sha256(as_bytes("k"));
  // Only byte 0 of the nonce is 7; the other 23 bytes are zero.
  const Array<24> nonce{7};
  const Bytes ad = {1, 2, 3};
  const Bytes sealed = aead_seal(key, nonce, as_bytes("attack at dawn"), ad);

  struct Case {
    const char* name;
    // Each case changes one of the four inputs in place.
    std::function<void(Array<32>&, Array<24>&, Bytes&, Bytes&)> change;
  };
  const std::vector<Case> cases = {
      {"key bit", [](auto& k, auto&, auto&, auto&) { k[5] ^= 1; }},
      {"nonce bit", [](auto&, auto& n, auto&, auto&) { n[23] ^= 0x80; }},
      {"ciphertext bit", [](auto&, auto&, auto& c, auto&) { c[0] ^= 1; }},
      {"tag bit", [](auto&, auto&, auto& c, auto&) { c.back() ^= 1; }},
      {"ad bit", [](auto&, auto&, auto&, auto& a) { a[2] ^= 1; }},
      {"ad dropped", [](auto&, auto&, auto&, auto& a) { a.clear(); }},
      {"truncated", [](auto&, auto&, auto& c, auto&) { c.pop_back(); }},
      {"15 bytes", [](auto&, auto&, auto& c, auto&) { c.resize(15); }},
      {"empty", [](auto&, auto&, auto& c, auto&) { c.clear(); }},
  };
  // Fresh copies each round, so one case's change never carries into the next.
  for (const auto& c : cases) {
    Array<32> k = key;
    Array<24> n = nonce;
    Bytes ct = sealed, a = ad;
    c.change(k, n, ct, a);
    EXPECT_FALSE(aead_open(k, n, ct, a)) << c.name;
  }
  // The untouched inputs still open, which shows the refusals above come from the changes alone.
  EXPECT_TRUE(aead_open(key, nonce, sealed, ad));
}

TEST(Aead, EmptyPlaintextIsJustTheTag) {
  const Array<32> key{};
  const Array<24> nonce{};
  const Bytes sealed = aead_seal(key, nonce, {}, as_bytes("ad"));
  // No plaintext leaves only the 16-byte tag.
  ASSERT_EQ(sealed.size(), 16u);
  const auto opened = aead_open(key, nonce, sealed, as_bytes("ad"));
  ASSERT_TRUE(opened);
  // An empty result that is present means success with no bytes. It differs from an absent result,
  // which means refusal.
  EXPECT_TRUE(opened->empty());
}

TEST(Hash, StandardDigests) {
  EXPECT_EQ(to_hex(sha3_256(as_bytes("abc"))),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha512(as_bytes("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  // RFC 4231 test case 2.
  EXPECT_EQ(to_hex(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The list forms hash the concatenation.
  EXPECT_EQ(sha256({as_bytes("a"), as_bytes(""), as_bytes("bc")}), sha256(as_bytes("abc")));
  // The split may fall inside the data: "ab" then "c".
  EXPECT_EQ(sha3_256({as_bytes("ab"), as_bytes("c")}), sha3_256(as_bytes("abc")));
}

// RFC 7748, sections 5.2 and 6.1.
TEST(X25519, Rfc7748) {
  const auto k = arr<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  const auto u = arr<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  // The result is optional; an empty result is a refusal, as the small-order test relies on.
  const auto out = x25519(k, u);
  ASSERT_TRUE(out);
  EXPECT_EQ(to_hex(out->view()),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  const auto alice = arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = arr<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(to_hex(x25519_public(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(x25519_public(bob)),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own secret with the other's public key.
  const auto ab = x25519(alice, x25519_public(bob));
  const auto ba = x25519(bob, x25519_public(alice));
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(to_hex(ab->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Both sides must reach the same shared value.
  EXPECT_TRUE(*ab == *ba);
}

TEST(X25519, SmallOrderPeerKeysGiveNothing) {
  // A fresh random secret each run, so the refusals do not depend on one particular scalar.
  const Secret<32> s = Secret<32>::random();
  const std::vector<std::string> small_order = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
  };
  // Each small-order point must give no result, whatever the secret.
  for (const auto& h : small_order) EXPECT_FALSE(x25519(s, arr<32>(h))) << h;
}

TEST(Argon2id, BothBackendsGiveTheSameBytes) {
  // One lane with a 16-byte salt goes through libsodium; the reference
  // library must agree with it byte for byte.
  const Bytes salt16(16, 0x5a);
  for (const Argon2Params p : {Argon2Params{64, 1, 1}, Argon2Params{1024, 3, 1}}) {
    Array<32> fast{}, ref{};
    // The general entry point, compared on the next line with the reference library called
    // directly.
    ASSERT_TRUE(argon2id(as_bytes("pw"), salt16, p, fast));
    ASSERT_TRUE(detail::argon2id_reference(as_bytes("pw"), salt16, p, ref));
    EXPECT_EQ(fast, ref) << p.m_kib << "/" << p.t;
  }
}

TEST(Argon2id, KeptMemoryGivesTheSameBytesRunAfterRun) {
  // One memory for every run, the largest first so later runs find what
  // earlier ones left in it; two lanes and an odd size make libargon2 round
  // the block count.
  const Bytes salt32(32, 0x3c);
  // Memory sized for the largest run in the list; every later run reuses it.
  detail::Argon2Memory memory(detail::argon2_memory_bytes({4096, 1, 1}));
  for (const Argon2Params p :
       {Argon2Params{4096, 1, 1}, Argon2Params{1024, 3, 1}, Argon2Params{8, 1, 1},
        Argon2Params{1003, 2, 2}, Argon2Params{4096, 1, 1}}) {
    Array<32> kept{}, ref{};
    // The run writes into the kept memory rather than allocating its own.
    ASSERT_TRUE(detail::argon2id_in(memory, as_bytes("pw"), salt32, p, kept));
    ASSERT_TRUE(detail::argon2id_reference(as_bytes("pw"), salt32, p, ref));
    EXPECT_EQ(kept, ref) << p.m_kib << "/" << p.t << "/" << p.p;
  }

  // Too little memory for the run is refused, not overrun.
  detail::Argon2Memory small(detail::argon2_memory_bytes({64, 1, 1}));
  Array<32> out;
  out.fill(0xAA);
  // 8192 KiB needs far more than memory made for 64 KiB.
  const auto r = detail::argon2id_in(small, as_bytes("pw"), salt32, {8192, 1, 1}, out);
  ASSERT_FALSE(r);
  // The error carries libargon2's own code.
  EXPECT_EQ(r.error(), ARGON2_MEMORY_ALLOCATION_ERROR);
  // `out` was filled with 0xAA, so equality with zeros shows that a failed run clears the output
  // rather than leaving stale bytes.
  EXPECT_EQ(out, Array<32>{});
}

TEST(Argon2id, RefusedParametersReportLibraryCodes) {
  struct Case {
    Argon2Params p;
    std::size_t salt_len;
    int code;
  };
  const std::vector<Case> cases = {
      {{7, 1, 1}, 16, ARGON2_MEMORY_TOO_LITTLE},   // below 8 KiB
      {{15, 1, 2}, 32, ARGON2_MEMORY_TOO_LITTLE},  // below 8 KiB per lane
      {{64, 0, 1}, 16, ARGON2_TIME_TOO_SMALL},
      {{64, 1, 1}, 4, ARGON2_SALT_TOO_SHORT},
  };
  for (const auto& c : cases) {
    // Only the salt length matters here; its contents are constant.
    const Bytes salt(c.salt_len, 1);
    Array<32> out;
    out.fill(0xAA);
    // The call goes through argon2id, the same entry point the proof-of-work code would reach with
    // refused parameters.
    const auto r = argon2id(as_bytes("pw"), salt, c.p, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.code);
    EXPECT_EQ(out, Array<32>{}) << "output must be left zeroed";
  }
}

}  // namespace
}  // namespace qv::crypto
