/*
 * Checks the keystore mask end to end: random masks round-trip within their size bounds, padding
 * works at both ends of its range, any damage, truncation or other key gives none, and plaintexts
 * sealed directly under the mask key come back either as their data or whole, depending on whether
 * the magic form fits.
 */
#include "crypto/mask.hpp"

#include <gtest/gtest.h>

#include <set>

#include "crypto/hash.hpp"
#include "crypto/labels.hpp"
#include "crypto/sealing.hpp"

namespace qv::crypto {
namespace {

// A fixed master key, so raw_mask and unmask_keystore derive the same mask key.
const Array<32> kMaster = sha256(as_bytes("master key"));

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return b;
}

// Seals an arbitrary plaintext the way the mask does, so plaintexts that
// mask_keystore never writes (older form, lying length fields) can be
// presented.
Bytes raw_mask(ByteView plain) {
  // A fixed nonce keeps raw_mask deterministic; only its first byte is non-zero.
  const Array<24> nonce{7};
  return detail::small_seal_with(detail::keystore_mask_key(kMaster), {}, plain, nonce);
}

// Builds magic ‖ length ‖ rest with any length field, including lengths that do not match rest.
Bytes magic_plaintext(std::uint32_t length, ByteView rest) {
  ByteWriter w;
  w.str(label::kKeystoreMagic).u32(length).bytes(rest);
  return w.take();
}

TEST(KeystoreMask, RoundTripsWithinItsSizeBounds) {
  for (std::size_t n : {0u, 1u, 16u, 131228u}) {
    const Bytes data = pattern(n);
    std::set<Bytes> masks;
    std::set<std::size_t> sizes;
    for (int k = 0; k < 8; ++k) {
      const Bytes masked = mask_keystore(data, kMaster);
      // 52 is the overhead with no padding and 8244 is 52 + 8192, the largest padding.
      EXPECT_GE(masked.size(), n + 52) << n;
      EXPECT_LE(masked.size(), n + 8244) << n;
      const auto back = unmask_keystore(masked, kMaster);
      ASSERT_TRUE(back) << n;
      EXPECT_TRUE(ct_equal(*back, data)) << n;
      masks.insert(masked);
      sizes.insert(masked.size());
    }
    EXPECT_EQ(masks.size(), 8u) << n;  // fresh nonce every time
    // Eight draws from 8193 padding lengths nearly always include two different sizes, so this can
    // fail only by chance.
    EXPECT_GT(sizes.size(), 1u) << n;  // and, in general, a fresh padding length
  }
}

TEST(KeystoreMask, PaddingEndsAtZeroAndAt8192Bytes) {
  const Bytes data = pattern(100);
  const Array<24> nonce{1};
  for (std::size_t pad : {0u, 8192u}) {
    // Padding of 0 and 8192 bytes, the two ends of what mask_keystore_with allows and
    // unmask_keystore accepts.
    const Bytes masked = detail::mask_keystore_with(data, kMaster, nonce, Bytes(pad, 0xEE));
    EXPECT_EQ(masked.size(), data.size() + pad + kMaskOverhead);
    const auto back = unmask_keystore(masked, kMaster);
    ASSERT_TRUE(back) << pad;
    EXPECT_TRUE(ct_equal(*back, data)) << pad;
  }
}

TEST(KeystoreMask, ShortDamagedOrForeignFilesGiveNone) {
  const Bytes masked = detail::mask_keystore_with(pattern(20), kMaster, Array<24>{2}, Bytes(3, 9));
  // Flipping one bit anywhere, nonce, ciphertext or tag, must break authentication.
  for (std::size_t at = 0; at < masked.size(); ++at) {
    Bytes flipped = masked;
    flipped[at] ^= 0x01;
    EXPECT_FALSE(unmask_keystore(flipped, kMaster)) << at;
  }
  EXPECT_FALSE(unmask_keystore(ByteView(masked).first(masked.size() - 1), kMaster));
  Array<32> other = kMaster;
  other[0] ^= 1;
  EXPECT_FALSE(unmask_keystore(masked, other));

  // 39 bytes cannot hold a nonce and a tag; 40 bytes are a sealed empty
  // plaintext, which is the older form of empty data.
  EXPECT_FALSE(unmask_keystore(Bytes(39, 0), kMaster));
  // An empty plaintext sealed directly: 24 nonce bytes + 16 tag bytes, the shortest input that
  // opens.
  const Bytes forty = raw_mask({});
  ASSERT_EQ(forty.size(), 40u);
  const auto empty = unmask_keystore(forty, kMaster);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(unmask_keystore(ByteView(forty).first(39), kMaster));
}

TEST(KeystoreMask, PlaintextsThatDoNotFitTheMagicFormAreReturnedWhole) {
  const Bytes five = pattern(5);
  auto with = [&](std::size_t pad) {
    Bytes rest = five;
    rest.resize(5 + pad, 0xAB);
    return rest;
  };
  struct Case {
    const char* what;
    Bytes plain;
    std::optional<Bytes> data;  // none: the whole plaintext comes back
  };
  // Each plaintext fails the magic form for a different reason. 8193 padding bytes exceed the
  // bound; length 6 exceeds the 5 bytes left; 0xFFFFFFF4 plus the 12 header bytes is exactly 2^32,
  // which the 64-bit comparison keeps from wrapping; 11 bytes cannot hold the u32 length, so the
  // reader fails.
  const Case cases[] = {
      {"fits, no padding", magic_plaintext(5, five), five},
      {"fits, 8192 padding", magic_plaintext(5, with(8192)), five},
      {"magic, no data", magic_plaintext(0, {}), Bytes{}},
      {"8193 bytes behind the data", magic_plaintext(5, with(8193)), std::nullopt},
      {"length one past the end", magic_plaintext(6, five), std::nullopt},
      {"length 0xFFFFFFFF", magic_plaintext(0xFFFFFFFF, with(20)), std::nullopt},
      {"length 0xFFFFFFF4", magic_plaintext(0xFFFFFFF4, with(20)), std::nullopt},
      {"magic and 3 bytes", Bytes{'q', 'v', 'M', 'A', 'S', 'K', 'v', '1', 0, 0, 0}, std::nullopt},
      {"another magic",
       [] {
         Bytes p = magic_plaintext(5, pattern(5));
         // Byte 7 is the last magic character, so the plaintext carries a magic that does not
         // match and is returned whole.
         p[7] = '2';
         return p;
       }(),
       std::nullopt},
      {"older form", Bytes(pattern(300)), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto back = unmask_keystore(raw_mask(c.plain), kMaster);
    ASSERT_TRUE(back) << c.what;
    const Bytes& want = c.data ? *c.data : c.plain;
    EXPECT_TRUE(ct_equal(*back, want)) << c.what << ": got " << back->size() << " bytes";
  }
}

}  // namespace
}  // namespace qv::crypto
