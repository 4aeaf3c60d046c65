/*
 * Tests the replica seal and the small seal against the layout in sealing.hpp: round trips,
 * refusals, and hand-built blobs for cases seal_replica never writes. raw_v2 and raw_v1 rebuild
 * the two blob forms directly with aead_seal under replica_key(kKey). This lets a test
 * authenticate a plaintext whose length field lies, or one in the read-only version-1 form.
 * plaintext_with_length supplies those plaintexts, and every test shares the fixed kKey and kSlot.
 */
#include "crypto/sealing.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/hash.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"

namespace qv::crypto {
namespace {

// Both come from SHA-256, so every test and helper seals and opens under the same key and slot.
const Array<32> kKey = sha256(as_bytes("blob key"));
const Array<32> kSlot = sha256(as_bytes("slot"));

// Byte i is (7i + 1) mod 256 (1, 8, 15, …), so a truncated or shifted result fails ct_equal.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

// Version byte, 32-byte slot and u64 counter: 1 + 32 + 8 = 41 bytes, which fills the array
// exactly.
Array<41> ad(std::uint8_t version, ByteView slot, std::uint64_t counter) {
  Array<41> a;
  ByteWriter(a).u8(version).bytes(slot).u64(counter);
  return a;
}

// Builds a blob around an arbitrary plaintext, as a holder of the key could:
// the way to present length fields that seal_replica never writes.
SealedReplica raw_v2(ByteView plain, std::uint64_t counter = 5) {
  // Any nonce works here, because open_replica reads the stored one back from the first 24 bytes.
  const Array<24> nonce{3};
  const Bytes sealed = aead_seal(replica_key(kKey), nonce, plain, ad(2, kSlot, counter));
  // With a 4056-byte plaintext, 24 + 4056 + 16 = 4096 fills the blob exactly.
  SealedReplica blob{};
  std::copy(nonce.begin(), nonce.end(), blob.begin());
  std::copy(sealed.begin(), sealed.end(), blob.begin() + 24);
  return blob;
}

// The version-1 form: no stored nonce, nonce derived from the blob key and
// the counter, 4080-byte plaintext.
SealedReplica raw_v1(ByteView plain, std::uint64_t counter = 5) {
  Array<35> info;
  ByteWriter(info).str(label::kReplicaNonce).u8(0).u64(counter);
  // The version-1 nonce is expanded from the blob key itself, not from replica_key, and depends
  // only on key and counter.
  const Secret<24> nonce = hkdf_expand_key<24>(kKey, info);
  const Bytes sealed = aead_seal(replica_key(kKey), nonce, plain, ad(1, kSlot, counter));
  SealedReplica blob{};
  // There is no nonce prefix: 4080 + 16 = 4096, so the sealed bytes are the whole blob; copy_n
  // with min keeps a wrong size from overrunning while the EXPECT reports it.
  EXPECT_EQ(sealed.size(), blob.size());
  std::copy_n(sealed.begin(), std::min(sealed.size(), blob.size()), blob.begin());
  return blob;
}

// A `size`-byte run of 0x11 whose first four bytes hold `length`, true or not.
Bytes plaintext_with_length(std::uint32_t length, std::size_t size) {
  Bytes p(size, 0x11);
  ByteWriter(std::span(p).first(4)).u32(length);
  return p;
}

// 4051 and 4052 reach the limit; 4053, the first size past kReplicaMaxData, must be TooLong.
TEST(SealReplica, RoundTripsEverySizeUpToTheLimit) {
  for (std::size_t n : {0u, 1u, 100u, 4051u, 4052u}) {
    const Bytes data = pattern(n);
    const auto blob = seal_replica(kKey, kSlot, 9, data);
    ASSERT_TRUE(blob) << n;
    const auto opened = open_replica(kKey, kSlot, 9, *blob);
    ASSERT_TRUE(opened) << n;
    EXPECT_TRUE(ct_equal(*opened, data)) << n;
  }
  EXPECT_EQ(seal_replica(kKey, kSlot, 9, pattern(4053)).error(), SealError::TooLong);
}

TEST(SealReplica, FreshNonceAndRandomFillEveryTime) {
  const auto a = seal_replica(kKey, kSlot, 1, as_bytes("same"));
  const auto b = seal_replica(kKey, kSlot, 1, as_bytes("same"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The bytes behind the data are random, not zeros.
  const auto plain = aead_open(replica_key(kKey), std::span(*a).first<24>(),
                               std::span(*a).subspan(24), ad(2, kSlot, 1));
  ASSERT_TRUE(plain);
  // subspan(8) skips the 4-byte length and the 4 data bytes, which leaves 4048 fill bytes.
  const ByteView fill = plain->view().subspan(8);
  // Among 4048 random bytes about 4048/256 ≈ 16 are zero, so this range holds for random fill and
  // fails for a zeroed tail.
  EXPECT_GT(std::count(fill.begin(), fill.end(), 0), 0);    // some zeros, by chance...
  EXPECT_LT(std::count(fill.begin(), fill.end(), 0), 100);  // ...but far from all
}

TEST(OpenReplica, RefusesWrongSizesKeysSlotsCountersAndTamper) {
  const auto blob = seal_replica(kKey, kSlot, 42, as_bytes("hello"));
  ASSERT_TRUE(blob);
  const Bytes b(blob->begin(), blob->end());

  // An empty blob and one byte either side of 4096 must each be refused as BadBlobSize.
  for (std::size_t size : {0u, 4095u, 4097u}) {
    Bytes resized = b;
    resized.resize(size);
    EXPECT_EQ(open_replica(kKey, kSlot, 42, resized).error(), SealError::BadBlobSize) << size;
  }

  // Each variant changes one thing the seal is bound to (key, slot, counter, ciphertext, stored
  // nonce), and each must fail as Aead.
  Array<32> other_key = kKey, other_slot = kSlot;
  other_key[0] ^= 1;
  other_slot[31] ^= 1;
  Bytes flipped = b;
  flipped[24] ^= 1;  // first ciphertext byte
  Bytes nonce_flipped = b;
  nonce_flipped[0] ^= 1;
  EXPECT_EQ(open_replica(other_key, kSlot, 42, b).error(), SealError::Aead);
  EXPECT_EQ(open_replica(kKey, other_slot, 42, b).error(), SealError::Aead);
  EXPECT_EQ(open_replica(kKey, kSlot, 43, b).error(), SealError::Aead);
  EXPECT_EQ(open_replica(kKey, kSlot, 42, flipped).error(), SealError::Aead);
  EXPECT_EQ(open_replica(kKey, kSlot, 42, nonce_flipped).error(), SealError::Aead);
}

TEST(OpenReplica, ReadsTheOlderDerivedNonceForm) {
  // 4076 = 4080 − 4 is the most a version-1 plaintext can carry, more than version 2 allows.
  for (std::size_t n : {0u, 4052u, 4076u}) {
    // Version 1 layout: length at offset 0, data from offset 4, and 0x11 bytes as fill up to 4080.
    Bytes plain = plaintext_with_length(static_cast<std::uint32_t>(n), kReplicaV1PlainSize);
    const Bytes data = pattern(n);
    std::copy(data.begin(), data.end(), plain.begin() + 4);
    const auto opened = open_replica(kKey, kSlot, 5, raw_v1(plain));
    ASSERT_TRUE(opened) << n;
    EXPECT_TRUE(ct_equal(*opened, data)) << n;
  }
  // The older form is bound to slot and counter like the current one.
  const Bytes plain = plaintext_with_length(3, kReplicaV1PlainSize);
  // Sealed for counter 5 and opened as 6, which changes both the derived nonce and the associated
  // data.
  EXPECT_EQ(open_replica(kKey, kSlot, 6, raw_v1(plain)).error(), SealError::Aead);
  // 4077 is one past 4076, so the blob authenticates but is Malformed.
  EXPECT_EQ(open_replica(kKey, kSlot, 5, raw_v1(plaintext_with_length(4077, 4080))).error(),
            SealError::Malformed);
}

TEST(OpenReplica, LengthFieldsThatDoNotFitAreMalformed) {
  // Authentic blobs whose length field lies: the check must not overflow
  // into a huge copy.
  for (std::uint32_t len : {4053u, 4056u, 0xFFFFFFFDu, 0xFFFFFFFCu, 0xFFFFFFFFu}) {
    // Each length exceeds the 4052 bytes after the field; 0xFFFFFFFC to 0xFFFFFFFF plus 4 would
    // wrap to 0 to 3 in 32 bits.
    const auto r = open_replica(kKey, kSlot, 5, raw_v2(plaintext_with_length(len, 4056)));
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error(), SealError::Malformed) << len;
  }
  // The exact boundary: L = 4052 fills 4056 − 4 completely.
  const auto ok = open_replica(kKey, kSlot, 5, raw_v2(plaintext_with_length(4052, 4056)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 4052u);
}

TEST(SmallSeal, RoundTripsAndHasItsSizeLimits) {
  const Bytes sealed = small_seal(kKey, as_bytes("ad"), as_bytes("friend request"));
  // 14 plaintext bytes + 24 nonce + 16 tag = 54.
  EXPECT_EQ(sealed.size(), 14u + kSmallSealOverhead);
  const auto opened = small_open(kKey, as_bytes("ad"), sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(ct_equal(*opened, as_bytes("friend request")));
  EXPECT_NE(small_seal(kKey, as_bytes("ad"), as_bytes("x")),
            small_seal(kKey, as_bytes("ad"), as_bytes("x")));

  // Even empty ad and plaintext give 40 bytes; one byte fewer is refused.
  const Bytes empty = small_seal(kKey, {}, {});
  ASSERT_EQ(empty.size(), 40u);
  const auto opened_empty = small_open(kKey, {}, empty);
  ASSERT_TRUE(opened_empty);
  EXPECT_TRUE(opened_empty->empty());
  EXPECT_FALSE(small_open(kKey, {}, ByteView(empty).first(39)));

  Bytes tampered = sealed;
  // Byte 30 lies in the ciphertext (bytes 24..37, tag at 38..53).
  tampered[30] ^= 1;
  EXPECT_FALSE(small_open(kKey, as_bytes("ad"), tampered));
  EXPECT_FALSE(small_open(kKey, as_bytes("other"), sealed));
}

}  // namespace
}  // namespace qv::crypto
