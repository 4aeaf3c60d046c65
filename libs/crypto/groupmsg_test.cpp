#include "crypto/groupmsg.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/groupkeys.hpp"
#include "crypto/hash.hpp"
#include "crypto/x25519.hpp"
#include "platform/random.hpp"

namespace qv::crypto {
namespace {

// A u-coordinate of order 8: every X25519 product with it is zero.
Array<32> small_order_key() {
  const Bytes b = *from_hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  Array<32> a;
  std::ranges::copy(b, a.begin());
  return a;
}

// A group of n members with fresh identity keys, one context per member.
struct Group {
  std::vector<Secret<32>> secrets;
  std::vector<Array<32>> keys;
  Array<32> id = platform::random_array<32>();
  Secret<32> secret = Secret<32>::random();
  std::uint64_t epoch;

  Group(std::size_t n, std::uint64_t epoch_ = 7) : epoch(epoch_) {
    for (std::size_t i = 0; i < n; ++i) {
      secrets.push_back(Secret<32>::random());
      keys.push_back(x25519_public(secrets.back()));
    }
  }

  GroupMessageContext ctx(std::size_t member, bool media = false) const {
    return new_group_message_context(keys, id, secret, media, epoch, secrets[member],
                                     static_cast<std::uint8_t>(member));
  }
  GroupMessageContext ctx_at(std::size_t member, std::uint64_t at_epoch) const {
    return new_group_message_context(keys, id, secret, false, at_epoch, secrets[member],
                                     static_cast<std::uint8_t>(member));
  }
};

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return b;
}

GroupEnvelope seal_ok(const GroupMessageContext& ctx, Key32 gs, std::uint64_t counter,
                      ByteView text) {
  auto env = seal_group_envelope(ctx, gs, counter, text);
  EXPECT_TRUE(env.has_value());
  return env.value_or(GroupEnvelope{});
}

GroupMsgError open_error(const GroupMessageContext& ctx, Key32 gs, ByteView blob) {
  auto r = open_group_envelope(ctx, gs, blob);
  EXPECT_FALSE(r.has_value());
  return r ? GroupMsgError::Foreign : r.error().error;
}

// The outer plaintext of an envelope, for tests that hold the group secret
// and rebuild the outer layer the way any member could.
SecretBytes outer_plain(const GroupMessageContext& ctx, Key32 gs, const GroupEnvelope& env) {
  const Secret<32> key = group_msg_seal_key(gs, ctx.namespace_key);
  auto plain =
      aead_open(key, ByteView(env).first<24>(), ByteView(env).subspan(24), ctx.namespace_key);
  EXPECT_TRUE(plain.has_value());
  return plain ? std::move(*plain) : SecretBytes();
}

Bytes reseal(const GroupMessageContext& ctx, Key32 gs, Nonce24 nonce, ByteView plain) {
  const Secret<32> key = group_msg_seal_key(gs, ctx.namespace_key);
  Bytes env(nonce.begin(), nonce.end());
  const Bytes sealed = aead_seal(key, nonce, plain, ctx.namespace_key);
  env.insert(env.end(), sealed.begin(), sealed.end());
  return env;
}

// An envelope from `sender` whose inner layer is the given body sealed under
// `inner_key`, with a correct recipient tag for every member: what a member
// holding the group secret and its own identity secret could send.
Bytes sender_crafted(const Group& g, std::size_t sender, std::uint64_t counter, ByteView body,
                     Key32 inner_key) {
  const GroupMessageContext ctx = g.ctx(sender);
  const Array<24> nonce = platform::random_array<24>();
  Array<kGroupHeaderSize> header;
  ByteWriter(header)
      .u32(static_cast<std::uint32_t>(g.epoch))
      .u8(static_cast<std::uint8_t>(sender))
      .u64(counter);
  const Bytes inner = aead_seal(inner_key, nonce, body, header);
  Bytes outer(header.begin(), header.end());
  outer.resize(kGroupInnerOffset);
  const Array<32> salt = group_auth_salt(g.id, g.epoch);
  for (std::size_t i = 0; i < g.keys.size(); ++i) {
    if (i == sender) continue;
    const auto shared = x25519_shared(g.secrets[sender], g.keys[i]);
    const Secret<32> auth =
        group_auth_key(salt, *shared, g.keys[sender], g.keys[i], static_cast<std::uint8_t>(sender),
                       static_cast<std::uint8_t>(i), counter);
    const GroupTag tag = group_recipient_tag(auth, g.id, ctx.namespace_key, nonce, header, inner);
    std::ranges::copy(tag, outer.begin() + kGroupHeaderSize + kGroupTagSize * i);
  }
  outer.insert(outer.end(), inner.begin(), inner.end());
  return reseal(ctx, g.secret, nonce, outer);
}

class GroupSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(GroupSizes, EveryMemberButTheSenderOpens) {
  const Group g(GetParam());
  const Bytes text = pattern(200);
  for (std::size_t sender : {std::size_t{0}, g.keys.size() - 1}) {
    const GroupEnvelope env = seal_ok(g.ctx(sender), g.secret, 1000 + sender, text);
    for (std::size_t m = 0; m < g.keys.size(); ++m) {
      SCOPED_TRACE("sender " + std::to_string(sender) + " member " + std::to_string(m));
      const auto opened = open_group_envelope(g.ctx(m), g.secret, env);
      if (m == sender) {
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), (GroupOpenFailure{GroupMsgError::Malformed, 0, true}));
        continue;
      }
      ASSERT_TRUE(opened) << static_cast<int>(opened.error().error);
      EXPECT_TRUE(std::ranges::equal(opened->text.view(), text));
      EXPECT_EQ(opened->counter, 1000 + sender);
      EXPECT_EQ(opened->sender_index, sender);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(GroupEnvelope, GroupSizes, ::testing::Values(3, 63));

TEST(GroupEnvelope, TextSizeLimits) {
  const Group g(3);
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, kGroupMaxText}) {
    const Bytes text = pattern(len);
    const auto opened =
        open_group_envelope(g.ctx(2), g.secret, seal_ok(g.ctx(0), g.secret, 5, text));
    ASSERT_TRUE(opened) << len;
    EXPECT_TRUE(std::ranges::equal(opened->text.view(), text)) << len;
  }
  const auto too_long = seal_group_envelope(g.ctx(0), g.secret, 5, pattern(kGroupMaxText + 1));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), GroupMsgError::TooLong);
}

TEST(GroupEnvelope, TwoSealsOfOneTextShareAlmostNothing) {
  const Group g(3);
  const GroupEnvelope a = seal_ok(g.ctx(0), g.secret, 5, pattern(10));
  const GroupEnvelope b = seal_ok(g.ctx(0), g.secret, 5, pattern(10));
  std::size_t same = 0;
  for (std::size_t i = 0; i < a.size(); ++i) same += a[i] == b[i];
  // Fresh nonce and tag area: about 16 of 4096 bytes agree by chance.
  EXPECT_LT(same, 64u);
}

TEST(GroupEnvelope, AnotherNamespaceOrGroupIsForeign) {
  const Group g(3);
  const GroupEnvelope env = seal_ok(g.ctx(0), g.secret, 5, pattern(10));
  EXPECT_EQ(open_error(g.ctx(1, /*media=*/true), g.secret, env), GroupMsgError::Foreign);

  Group other(3);
  other.secrets.clear();
  for (std::size_t i = 0; i < 3; ++i) other.secrets.push_back(g.secrets[i].clone());
  other.keys = g.keys;
  other.id = g.id;  // same members and id, another group secret
  EXPECT_EQ(open_error(other.ctx(1), other.secret, env), GroupMsgError::Foreign);

  // Too short to hold a nonce and anything after it.
  EXPECT_EQ(open_error(g.ctx(1), g.secret, ByteView(env).first(24)), GroupMsgError::Foreign);
  EXPECT_EQ(open_error(g.ctx(1), g.secret, ByteView{}), GroupMsgError::Foreign);
}

TEST(GroupEnvelope, EpochsAreCompared) {
  Group g(3, 8);
  const GroupEnvelope env = seal_ok(g.ctx(0), g.secret, 5, pattern(10));
  const auto newer = open_group_envelope(g.ctx_at(1, 7), g.secret, env);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error(), (GroupOpenFailure{GroupMsgError::NewerEpoch, 8}));
  const auto older = open_group_envelope(g.ctx_at(1, 9), g.secret, env);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error(), GroupOpenFailure{GroupMsgError::OlderEpoch});
  EXPECT_TRUE(open_group_envelope(g.ctx_at(1, 8), g.secret, env));
}

TEST(GroupEnvelope, EpochsPastThe32BitRangeKeepWorking) {
  constexpr std::uint64_t kWrap = std::uint64_t{1} << 32;
  struct Case {
    std::uint32_t low;
    std::uint64_t reader, full;
  };
  const Case cases[] = {
      {8, 7, 8},                                                   // below 2^32: as it stands
      {5, 0xFFFFFFF0, 5},                                          // below 2^32: no wrap guessed
      {3, kWrap + 5, kWrap + 3},                                   // same high half
      {0xFFFFFFFF, kWrap + 1, 0xFFFFFFFF},                         // just below the reader's half
      {2, 2 * kWrap - 3, 2 * kWrap + 2},                           // just above it
      {7, ~std::uint64_t{0}, ~std::uint64_t{0} - 0xFFFFFFFF + 7},  // no room above
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::envelope_epoch(c.low, c.reader), c.full) << c.reader;

  // A group at epoch 2^32 + 3 still talks, and tells newer from older.
  const Group g(3, kWrap + 3);
  const GroupEnvelope env = seal_ok(g.ctx(0), g.secret, 5, pattern(10));
  EXPECT_TRUE(open_group_envelope(g.ctx(1), g.secret, env));
  const auto newer = open_group_envelope(g.ctx_at(1, kWrap + 2), g.secret, env);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error(), (GroupOpenFailure{GroupMsgError::NewerEpoch, kWrap + 3}));
}

TEST(GroupEnvelope, AnyChangedByteIsForeign) {
  const Group g(3);
  const GroupEnvelope env = seal_ok(g.ctx(0), g.secret, 5, pattern(10));
  // Nonce, header, a tag slot, the inner ciphertext, the outer tag.
  for (std::size_t at :
       {std::size_t{0}, std::size_t{23}, std::size_t{24 + 4}, std::size_t{24 + 13 + 16},
        std::size_t{24 + 2000}, kGroupEnvelopeSize - 1}) {
    GroupEnvelope bad = env;
    bad[at] ^= 0x01;
    EXPECT_EQ(open_error(g.ctx(1), g.secret, bad), GroupMsgError::Foreign) << at;
  }
}

TEST(GroupEnvelope, AMemberCannotForgeAnotherSendersEnvelope) {
  // Whoever holds the group secret can rebuild the outer layer, but the
  // recipients' tags bind nonce, header and inner ciphertext.
  const Group g(4);
  const GroupMessageContext reader = g.ctx(2);
  const GroupEnvelope env = seal_ok(g.ctx(0), g.secret, 5, pattern(10));
  const SecretBytes plain = outer_plain(reader, g.secret, env);
  const Nonce24 nonce = ByteView(env).first<24>();

  struct Change {
    const char* what;
    std::size_t at;
  };
  for (const Change& c :
       {Change{"counter", 5}, Change{"inner ciphertext", kGroupInnerOffset + 100},
        Change{"reader's tag", kGroupHeaderSize + 16 * 2}, Change{"sender index", 4}}) {
    Bytes changed(plain.view().begin(), plain.view().end());
    changed[c.at] ^= 0x01;  // sender 0 becomes 1: another member, whose tag this is not
    EXPECT_EQ(open_error(reader, g.secret, reseal(reader, g.secret, nonce, changed)),
              GroupMsgError::NotForMe)
        << c.what;
  }
  const Array<24> other_nonce = platform::random_array<24>();
  EXPECT_EQ(open_error(reader, g.secret, reseal(reader, g.secret, other_nonce, plain)),
            GroupMsgError::NotForMe);
  // Untouched, the rebuilt envelope still opens: the changes above are what
  // the tags refuse.
  EXPECT_TRUE(open_group_envelope(reader, g.secret, reseal(reader, g.secret, nonce, plain)));
}

TEST(GroupEnvelope, MalformedOuterPlaintexts) {
  const Group g(3);
  const GroupMessageContext reader = g.ctx(1);
  const GroupEnvelope env = seal_ok(g.ctx(0), g.secret, 5, pattern(10));
  const SecretBytes plain = outer_plain(reader, g.secret, env);
  const Array<24> nonce = platform::random_array<24>();

  // Shorter than header and tags.
  EXPECT_EQ(open_error(reader, g.secret, reseal(reader, g.secret, nonce, plain.view().first(1036))),
            GroupMsgError::Malformed);
  // Sender index at the member count, and far past it.
  for (std::uint8_t sender : {std::uint8_t{3}, std::uint8_t{255}}) {
    Bytes changed(plain.view().begin(), plain.view().end());
    changed[4] = sender;
    EXPECT_EQ(open_error(reader, g.secret, reseal(reader, g.secret, nonce, changed)),
              GroupMsgError::Malformed);
  }
}

TEST(GroupEnvelope, DegenerateKeys) {
  Group g(4);
  g.keys[2] = small_order_key();
  const GroupEnvelope env = seal_ok(g.ctx(0), g.secret, 5, pattern(10));
  // The member with the degenerate key finds a random slot; the others are
  // unaffected.
  EXPECT_EQ(open_error(g.ctx(2), g.secret, env), GroupMsgError::NotForMe);
  EXPECT_TRUE(open_group_envelope(g.ctx(1), g.secret, env));
  EXPECT_TRUE(open_group_envelope(g.ctx(3), g.secret, env));

  // A reader whose roster holds a degenerate key for the sender refuses its
  // envelopes before looking at any tag.
  Group h(3);
  const GroupEnvelope from0 = seal_ok(h.ctx(0), h.secret, 5, pattern(10));
  h.keys[0] = small_order_key();
  EXPECT_EQ(open_error(h.ctx(1), h.secret, from0), GroupMsgError::Malformed);
}

TEST(GroupEnvelope, BadBodiesFromARealSender) {
  const Group g(3);
  const Secret<32> right = group_sender_key(g.secret, 0, 9);

  // A length field past the end of the body, though the inner seal opens.
  Bytes body(kGroupBodySize, 0);
  ByteWriter(std::span(body).first(2)).u16(3002);
  EXPECT_EQ(open_error(g.ctx(1), g.secret, sender_crafted(g, 0, 9, body, right)),
            GroupMsgError::BadBody);
  // A body shorter than its length field's two bytes.
  EXPECT_EQ(open_error(g.ctx(1), g.secret, sender_crafted(g, 0, 9, Bytes(1, 0), right)),
            GroupMsgError::BadBody);
  // An inner layer under another key.
  const Secret<32> wrong = group_sender_key(g.secret, 0, 10);
  ByteWriter(std::span(body).first(2)).u16(4);
  EXPECT_EQ(open_error(g.ctx(1), g.secret, sender_crafted(g, 0, 9, body, wrong)),
            GroupMsgError::BadBody);
  // The same body under the right key opens: the failures above are the body's.
  const auto opened = open_group_envelope(g.ctx(1), g.secret, sender_crafted(g, 0, 9, body, right));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->text.size(), 4u);
}

TEST(GroupEnvelope, ContextsThatDoNotHoldTogetherAreRefused) {
  const Group g(3);
  GroupMessageContext bad = g.ctx(0);
  bad.own_index = 3;  // past the member keys
  const auto sealed = seal_group_envelope(bad, g.secret, 1, pattern(4));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), GroupMsgError::Malformed);

  const GroupEnvelope env = seal_ok(g.ctx(0), g.secret, 1, pattern(4));
  EXPECT_EQ(open_error(bad, g.secret, env), GroupMsgError::Malformed);
  bad.own_index = 255;
  EXPECT_EQ(open_error(bad, g.secret, env), GroupMsgError::Malformed);
}

TEST(GroupEnvelope, SmallOrderKeysAreNotValid) {
  EXPECT_FALSE(is_valid_x25519_public(Array<32>{}));
  EXPECT_FALSE(is_valid_x25519_public(small_order_key()));
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(is_valid_x25519_public(x25519_public(Secret<32>::random())));
  }
  EXPECT_FALSE(x25519_shared(Secret<32>::random(), small_order_key()));
}

TEST(GroupEnvelope, TagsCompareEveryByte) {
  const GroupTag a = platform::random_array<kGroupTagSize>();
  EXPECT_TRUE(tags_equal(a, a));
  for (std::size_t i : {std::size_t{0}, std::size_t{7}, std::size_t{15}}) {
    GroupTag b = a;
    b[i] ^= 0x80;
    EXPECT_FALSE(tags_equal(a, b)) << i;
  }
}

}  // namespace
}  // namespace qv::crypto
