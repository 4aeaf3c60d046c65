#include "crypto/groupkeys.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "crypto/groupmsg.hpp"
#include "crypto/hash.hpp"
#include "crypto/x25519.hpp"

namespace qv::crypto {
namespace {

const Array<32> kAccount = sha256(as_bytes("account secret"));
const Array<32> kGroupSecret = sha256(as_bytes("group secret"));

template <std::size_t N>
Bytes bytes_of(const Secret<N>& s) {
  return Bytes(s.view().begin(), s.view().end());
}

TEST(GroupKeys, WriteSeedFormsAndGenerationsAllDiffer) {
  // Generation 0 uses the first form; every other generation the second,
  // with the counter in its info. No two of these may coincide, or a new
  // group in a used slot would inherit the old group's keys.
  std::vector<Bytes> seeds;
  for (std::uint8_t slot = 0; slot < 4; ++slot) {
    for (std::uint32_t gen : {0u, 1u, 2u, 0xFFFFFFFFu}) {
      seeds.push_back(bytes_of(group_wauth_seed(kAccount, slot, gen)));
    }
  }
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    for (std::size_t j = i + 1; j < seeds.size(); ++j)
      EXPECT_NE(seeds[i], seeds[j]) << i << " " << j;
  }
  EXPECT_EQ(bytes_of(group_wauth_seed(kAccount, 2, 1)), bytes_of(group_wauth_seed(kAccount, 2, 1)));
}

TEST(GroupKeys, ControlSecretChainNeedsEveryStep) {
  const Secret<32> first = ctrl_secret_v2(group_wauth_seed(kAccount, 0, 1));
  const Array<32> secret_1 = sha256(as_bytes("epoch 1 group secret"));
  const Array<32> secret_2 = sha256(as_bytes("epoch 2 group secret"));
  const Secret<32> step1 = ctrl_secret_v3(first, secret_1, 11);
  const Secret<32> step2 = ctrl_secret_v3(step1, secret_2, 12);

  // The same step twice gives the same value; skipping a step does not
  // reach the same secret, nor does another epoch or group secret.
  EXPECT_EQ(bytes_of(ctrl_secret_v3(first, secret_1, 11)), bytes_of(step1));
  EXPECT_NE(bytes_of(ctrl_secret_v3(first, secret_2, 12)), bytes_of(step2));
  EXPECT_NE(bytes_of(ctrl_secret_v3(first, secret_1, 12)), bytes_of(step1));
  EXPECT_NE(bytes_of(ctrl_secret_v3(first, secret_2, 11)), bytes_of(step1));
  EXPECT_NE(bytes_of(step1), bytes_of(step2));

  // The MAC key and control id of one secret differ from each other and
  // from those of the next secret.
  EXPECT_NE(bytes_of(ctrl_mac_key_v2(step1)), bytes_of(ctrl_id_v2(step1)));
  EXPECT_NE(bytes_of(ctrl_id_v2(step1)), bytes_of(ctrl_id_v2(step2)));
}

TEST(GroupKeys, IdentityKeyIsTheClampedSecretsPublicKeyAndAgrees) {
  const Array<32> group_a = group_id(sha256(as_bytes("write public a")));
  const Array<32> group_b = group_id(sha256(as_bytes("write public b")));
  const Array<32> other_account = sha256(as_bytes("other account"));

  const Array<32> pub = group_identity_public(kAccount, group_a);
  EXPECT_EQ(pub, x25519_public(group_identity_secret(kAccount, group_a)));
  EXPECT_TRUE(is_valid_x25519_public(pub));
  EXPECT_NE(pub, group_identity_public(kAccount, group_b));  // unlinkable across groups

  // Two members of a group reach the same pairwise secret from their keys.
  const Array<32> peer = group_identity_public(other_account, group_a);
  const auto mine = x25519_shared(group_identity_secret(kAccount, group_a), peer);
  const auto theirs = x25519_shared(group_identity_secret(other_account, group_a), pub);
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(*mine, *theirs);
}

TEST(GroupKeys, NamespacesAndCoverAddressesAreDistinct) {
  EXPECT_NE(group_ns_key(kGroupSecret), group_ns_media_key(kGroupSecret));
  EXPECT_NE(group_ns_key(kGroupSecret), group_ns_key(sha256(as_bytes("next epoch secret"))));

  for (std::uint8_t slot = 0; slot < 4; ++slot) {
    const std::uint8_t text = group_cover_selector(0, slot);
    const std::uint8_t media = group_cover_selector(1, slot);
    EXPECT_EQ(text, slot << 1);
    EXPECT_EQ(media, (slot << 1) | 1);
    EXPECT_NE(group_ns_cover(kGroupSecret, text, 9), group_ns_cover(kGroupSecret, media, 9));
    // The address moves with the period.
    EXPECT_NE(group_ns_cover(kGroupSecret, text, 9), group_ns_cover(kGroupSecret, text, 10));
  }
}

TEST(GroupKeys, CoverCursorRule) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Material with chosen x and y: m = y mod 3 + 1.
  auto material = [](std::uint64_t x, std::uint64_t y) {
    Array<16> m;
    ByteWriter(m).u64(x).u64(y);
    return m;
  };
  struct Case {
    std::uint64_t x, y, period, cursor;
  };
  const Case cases[] = {
      {0, 0, 0, 0},                                // period 0: only the offset
      {127, 0, 0, 63},                             // offset is x mod 64
      {5, 0, 4097, 5 + 1},                         // m = 1
      {5, 1, 4097, 5 + (8194 % 4096)},             // m = 2
      {5, 2, 4097, 5 + (12291 % 4096)},            // m = 3
      {63, 1, std::uint64_t{1} << 63, 63 + 4095},  // 2^63 · 2 overflows: p = 2^64 − 1
      {0, 2, kMax / 3 + 1, 4095},                  // overflows with m = 3
      {0, 2, kMax / 3 - 1, 4092},                  // (2^64 − 4) mod 4096: fits with m = 3
      {0, 0, kMax, 4095},                          // m = 1 never overflows
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::group_cover_cursor(material(c.x, c.y), c.period), c.cursor)
        << c.x << " " << c.y << " " << c.period;
  }

  // Real keys: never above 4158, below 64 in period 0, steady within a period.
  for (std::uint8_t selector = 0; selector < 8; ++selector) {
    for (std::uint64_t period : {std::uint64_t{0}, std::uint64_t{20000}, kMax - 1, kMax}) {
      const std::uint64_t c = group_cover_since(kGroupSecret, selector, period);
      EXPECT_LE(c, 4158u);
      if (period == 0) {
        EXPECT_LT(c, 64u);
      }
      EXPECT_EQ(c, group_cover_since(kGroupSecret, selector, period));
    }
  }
}

}  // namespace
}  // namespace qv::crypto
