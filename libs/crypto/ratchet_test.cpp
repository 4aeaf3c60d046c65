#include "crypto/ratchet.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <string>

#include "crypto/hash.hpp"
#include "crypto/x25519.hpp"

namespace qv::crypto {
namespace {

// The X3DH secret, the peer's ratchet key and our own ratchet secret
// cannot trade places.
static_assert(std::is_invocable_v<decltype(ratchet_init_initiator), X3dhSecret, PeerRatchetKey>);
static_assert(!std::is_invocable_v<decltype(ratchet_init_initiator), PeerRatchetKey, X3dhSecret>);
static_assert(!std::is_invocable_v<decltype(ratchet_init_initiator), Key32, Key32>);
static_assert(std::is_invocable_v<decltype(ratchet_init_responder), X3dhSecret, OwnRatchetSecret>);
static_assert(!std::is_invocable_v<decltype(ratchet_init_responder), OwnRatchetSecret, X3dhSecret>);
static_assert(!std::is_invocable_v<decltype(ratchet_init_responder), X3dhSecret, PeerRatchetKey>);

const Array<64> kPairId = [] {
  Array<64> a;
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(0xA0 + i);
  return a;
}();

// Everything a state holds, skipped keys and counters included, as text, so
// "unchanged" can be checked exactly.
std::string fingerprint(const RatchetState& s) {
  std::string f = to_hex(encode_ratchet_state(s));
  for (const SkippedKey& k : s.skipped) {
    f += "|" + to_hex(k.ratchet_key) + ":" + std::to_string(k.n) + ":" + to_hex(k.message_key);
  }
  return f + "|" + std::to_string(s.skipped_count) + "/" + std::to_string(s.skipped_hits);
}

std::string ratchet_text(const SecretBytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// An initiator (the invitee) and a responder (the inviter) as a pairing
// leaves them: one X3DH secret, the responder's signed prekey as the
// initiator's first remote ratchet key.
struct Pair {
  Secret<32> x3dh = Secret<32>::random();
  X25519KeyPair spk = X25519KeyPair::generate();
  RatchetState alice = ratchet_init_initiator(X3dhSecret(x3dh), PeerRatchetKey(spk.public_key));
  RatchetState bob = ratchet_init_responder(X3dhSecret(x3dh), OwnRatchetSecret(spk.secret));
};

RatchetMessage send(RatchetState& s, std::string_view msg) {
  auto m = ratchet_encrypt(s, kPairId, as_bytes(msg));
  if (!m) ADD_FAILURE() << "encrypt failed: " << static_cast<int>(m.error());
  return m ? std::move(*m) : RatchetMessage{};
}

std::expected<SecretBytes, RatchetError> receive(RatchetState& s, const RatchetMessage& m) {
  return ratchet_decrypt(s, kPairId, m.header, m.ciphertext);
}

void expect_opens(RatchetState& s, const RatchetMessage& m, std::string_view want) {
  auto got = receive(s, m);
  ASSERT_TRUE(got) << "error " << static_cast<int>(got.error());
  EXPECT_EQ(ratchet_text(*got), want);
}

void expect_refused(RatchetState& s, const RatchetMessage& m, RatchetError want) {
  const std::string before = fingerprint(s);
  auto got = receive(s, m);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), want);
  EXPECT_EQ(fingerprint(s), before) << "a failed decryption changed the state";
}

TEST(Ratchet, ConversationInAlternationStepsTheRatchetOnEveryReply) {
  Pair p;
  // The responder has nothing to send with until it has heard from the peer.
  const std::string bob_before = fingerprint(p.bob);
  auto early = ratchet_encrypt(p.bob, kPairId, as_bytes("too early"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), RatchetError::NoSendingChain);
  EXPECT_EQ(fingerprint(p.bob), bob_before);

  const RatchetMessage a0 = send(p.alice, "a0"), a1 = send(p.alice, "a1"), a2 = send(p.alice, "a2");
  EXPECT_EQ(a0.header.ratchet_key, x25519_public(p.alice.own_secret));
  EXPECT_EQ(a0.ciphertext.size(), 2u + 16u);
  EXPECT_EQ(a2.header.n, 2u);
  EXPECT_EQ(a2.header.pn, 0u);
  expect_opens(p.bob, a0, "a0");
  expect_opens(p.bob, a1, "a1");
  expect_opens(p.bob, a2, "a2");

  // Bob's reply carries a new ratchet key; Alice steps, and her next chain
  // records that her previous one carried three messages.
  const RatchetMessage b0 = send(p.bob, "b0"), b1 = send(p.bob, "b1");
  EXPECT_NE(b0.header.ratchet_key, p.spk.public_key);
  EXPECT_EQ(b0.header.pn, 0u);
  expect_opens(p.alice, b0, "b0");
  expect_opens(p.alice, b1, "b1");
  const RatchetMessage a3 = send(p.alice, "a3");
  EXPECT_EQ(a3.header.pn, 3u);
  EXPECT_EQ(a3.header.n, 0u);
  EXPECT_NE(a3.header.ratchet_key, a0.header.ratchet_key);
  expect_opens(p.bob, a3, "a3");
  const RatchetMessage b2 = send(p.bob, "b2");
  EXPECT_EQ(b2.header.pn, 2u);
  expect_opens(p.alice, b2, "b2");
  EXPECT_EQ(p.alice.skipped_count, 0u);
  EXPECT_EQ(p.bob.skipped_count, 0u);
}

TEST(Ratchet, OutOfOrderDeliveryOpensFromStoredKeysAndCountsThem) {
  Pair p;
  const RatchetMessage m0 = send(p.alice, "zero"), m1 = send(p.alice, "one"),
                       m2 = send(p.alice, "two");
  expect_opens(p.bob, m2, "two");
  ASSERT_EQ(p.bob.skipped.size(), 2u);
  EXPECT_EQ(p.bob.skipped[0].n, 0u);
  EXPECT_EQ(p.bob.skipped[1].n, 1u);
  expect_opens(p.bob, m0, "zero");
  expect_opens(p.bob, m1, "one");
  EXPECT_TRUE(p.bob.skipped.empty());
  EXPECT_EQ(p.bob.skipped_count, 2u);
  EXPECT_EQ(p.bob.skipped_hits, 2u);
  // Delivered twice: the stored key is gone.
  expect_refused(p.bob, m1, RatchetError::Crypto);
}

TEST(Ratchet, MessagesOfThePreviousChainOpenAfterTheRatchetStepped) {
  Pair p;
  const RatchetMessage a0 = send(p.alice, "a0"), a1 = send(p.alice, "a1");
  expect_opens(p.bob, a0, "a0");
  expect_opens(p.alice, send(p.bob, "b0"), "b0");
  // a1 is still in flight when Alice's next chain starts: the step skips to
  // PN = 2 on the old chain and keeps its key.
  const RatchetMessage a2 = send(p.alice, "a2");
  EXPECT_EQ(a2.header.pn, 2u);
  expect_opens(p.bob, a2, "a2");
  expect_opens(p.bob, a1, "a1");
}

TEST(Ratchet, SkipOfExactly4096IsAcceptedAnd4097RefusedUnchanged) {
  Pair p;
  std::vector<RatchetMessage> sent;
  for (int i = 0; i <= 4097; ++i) sent.push_back(send(p.alice, "m" + std::to_string(i)));

  // Message 4097 would pass 4097 keys.
  RatchetState bob = p.bob.clone();
  expect_refused(bob, sent[4097], RatchetError::TooManySkipped);

  // Message 4096 passes exactly 4096 and keeps only the last 64 of them.
  expect_opens(bob, sent[4096], "m4096");
  EXPECT_EQ(bob.skipped.size(), 64u);
  EXPECT_EQ(bob.skipped.front().n, 4032u);
  EXPECT_EQ(bob.skipped.back().n, 4095u);
  EXPECT_EQ(bob.skipped_count, 4096u);
  expect_refused(bob, sent[4031], RatchetError::Crypto);
  expect_opens(bob, sent[4032], "m4032");
  expect_opens(bob, sent[4097], "m4097");

  // A forged header asking for the same jump after a DH step fails the same
  // way, and so does a PN that asks to close the old chain 4097 ahead:
  // Alice's first chain carried 4098 messages and Bob has seen one.
  RatchetMessage far = sent[1];
  far.header.n = 4097;
  expect_refused(p.bob, far, RatchetError::TooManySkipped);
  expect_opens(p.bob, sent[0], "m0");
  expect_opens(p.alice, send(p.bob, "b0"), "b0");
  const RatchetMessage next = send(p.alice, "next");
  ASSERT_EQ(next.header.pn, 4098u);
  expect_refused(p.bob, next, RatchetError::TooManySkipped);
}

TEST(Ratchet, AGapOf100KeepsOnlyTheLast64Keys) {
  Pair p;
  std::vector<RatchetMessage> sent;
  for (int i = 0; i <= 100; ++i) sent.push_back(send(p.alice, "m" + std::to_string(i)));
  expect_opens(p.bob, sent[100], "m100");
  EXPECT_EQ(p.bob.skipped.size(), 64u);
  for (int i = 0; i < 36; ++i) expect_refused(p.bob, sent[i], RatchetError::Crypto);
  for (int i = 36; i < 100; ++i) expect_opens(p.bob, sent[i], "m" + std::to_string(i));
  EXPECT_EQ(p.bob.skipped_count, 100u);
  EXPECT_EQ(p.bob.skipped_hits, 64u);
}

TEST(Ratchet, TheListNeverHoldsMoreThan64KeysAcrossSkips) {
  Pair p;
  std::vector<RatchetMessage> sent;
  for (int i = 0; i < 200; ++i) sent.push_back(send(p.alice, "m" + std::to_string(i)));
  // Three skips of 50: 150 keys stored in all, the oldest dropped.
  for (int at : {50, 101, 152}) {
    expect_opens(p.bob, sent[at], "m" + std::to_string(at));
    EXPECT_LE(p.bob.skipped.size(), 64u);
  }
  EXPECT_EQ(p.bob.skipped.size(), 64u);
  // The 64 newest skipped numbers: 87 to 100 and 102 to 151 (50 and 101
  // were opened, not skipped).
  EXPECT_EQ(p.bob.skipped.front().n, 87u);
  EXPECT_EQ(p.bob.skipped.back().n, 151u);
  expect_refused(p.bob, sent[10], RatchetError::Crypto);
  expect_opens(p.bob, sent[151], "m151");
}

TEST(Ratchet, ReplayIsRefusedAndTheNextMessageStillOpens) {
  Pair p;
  const RatchetMessage m0 = send(p.alice, "m0"), m1 = send(p.alice, "m1");
  expect_opens(p.bob, m0, "m0");
  expect_refused(p.bob, m0, RatchetError::Crypto);
  expect_opens(p.bob, m1, "m1");
  // And a replay of the first message of a chain after the chain moved on.
  expect_refused(p.bob, m0, RatchetError::Crypto);
}

TEST(Ratchet, TamperedMessagesAreRefusedWithoutChangingTheState) {
  Pair p;
  expect_opens(p.bob, send(p.alice, "warm-up"), "warm-up");
  expect_opens(p.alice, send(p.bob, "reply"), "reply");
  const RatchetMessage good = send(p.alice, "the real message");

  struct Case {
    std::string name;
    std::function<void(RatchetMessage&, Bytes&)> change;
    RatchetError want;
  };
  std::vector<Case> cases;
  for (std::size_t i = 0; i < good.ciphertext.size(); ++i) {
    cases.push_back({"ciphertext byte " + std::to_string(i),
                     [i](RatchetMessage& m, Bytes&) { m.ciphertext[i] ^= 0x01; },
                     RatchetError::Crypto});
  }
  for (std::size_t i : {0u, 31u, 63u}) {
    cases.push_back({"associated data byte " + std::to_string(i),
                     [i](RatchetMessage&, Bytes& ad) { ad[i] ^= 0x80; }, RatchetError::Crypto});
  }
  for (std::size_t i : {0u, 17u, 31u}) {
    cases.push_back({"header key byte " + std::to_string(i),
                     [i](RatchetMessage& m, Bytes&) { m.header.ratchet_key[i] ^= 0x04; },
                     RatchetError::Crypto});
  }
  cases.push_back({"header key zero", [](RatchetMessage& m, Bytes&) { m.header.ratchet_key = {}; },
                   RatchetError::Crypto});
  cases.push_back({"header key of small order",
                   [](RatchetMessage& m, Bytes&) { m.header.ratchet_key = Array<32>{1}; },
                   RatchetError::Crypto});
  cases.push_back(
      {"PN + 1", [](RatchetMessage& m, Bytes&) { ++m.header.pn; }, RatchetError::Crypto});
  cases.push_back({"N + 1", [](RatchetMessage& m, Bytes&) { ++m.header.n; }, RatchetError::Crypto});
  cases.push_back({"N far ahead", [](RatchetMessage& m, Bytes&) { m.header.n = 5000; },
                   RatchetError::TooManySkipped});
  cases.push_back({"tag cut", [](RatchetMessage& m, Bytes&) { m.ciphertext.resize(10); },
                   RatchetError::Crypto});
  cases.push_back({"empty ciphertext", [](RatchetMessage& m, Bytes&) { m.ciphertext.clear(); },
                   RatchetError::Crypto});
  cases.push_back({"associated data missing", [](RatchetMessage&, Bytes& ad) { ad.clear(); },
                   RatchetError::Crypto});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RatchetMessage m{good.header, good.ciphertext};
    Bytes ad(kPairId.begin(), kPairId.end());
    c.change(m, ad);
    const std::string before = fingerprint(p.bob);
    auto got = ratchet_decrypt(p.bob, ad, m.header, m.ciphertext);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
    EXPECT_EQ(fingerprint(p.bob), before);
  }
  expect_opens(p.bob, good, "the real message");
}

TEST(Ratchet, StoredStateIs179BytesWithoutSkippedKeysAndContinues) {
  Pair p;
  const RatchetMessage m0 = send(p.alice, "m0"), m1 = send(p.alice, "m1"), m2 = send(p.alice, "m2");
  expect_opens(p.bob, m2, "m2");
  ASSERT_EQ(p.bob.skipped.size(), 2u);

  const auto bytes = encode_ratchet_state(p.bob);
  ASSERT_EQ(bytes.size(), kRatchetStateSize);
  EXPECT_EQ(to_hex(bytes.view().subspan<175, 4>()), "00000000");
  auto restored = decode_ratchet_state(bytes);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->skipped.empty());
  EXPECT_EQ(restored->skipped_count, 0u);
  EXPECT_EQ(restored->skipped_hits, 0u);
  EXPECT_TRUE(encode_ratchet_state(*restored) == bytes);

  // The skipped messages are lost with the stored form; the conversation
  // itself goes on in both directions.
  expect_refused(*restored, m0, RatchetError::Crypto);
  expect_refused(*restored, m1, RatchetError::Crypto);
  const RatchetMessage b0 = send(*restored, "b0");
  auto alice = decode_ratchet_state(encode_ratchet_state(p.alice));
  ASSERT_TRUE(alice);
  expect_opens(*alice, b0, "b0");
  expect_opens(*restored, send(*alice, "a-next"), "a-next");

  // A fresh responder stores and restores too: no chains, no remote key.
  const Pair q;
  auto fresh = decode_ratchet_state(encode_ratchet_state(q.bob));
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->remote_key || fresh->sending_chain || fresh->receiving_chain);
}

// A stored state with some skipped keys appended, as an older writer could
// have left it (the reader still takes them).
Bytes with_skipped(ByteView state179, std::uint32_t count, std::size_t entries) {
  Bytes b(state179.begin(), state179.end());
  ByteWriter(std::span(b).subspan(175, 4)).u32(count);
  for (std::size_t i = 0; i < entries; ++i) {
    ByteWriter w;
    w.fill(32, 0x5A).u32(static_cast<std::uint32_t>(i)).fill(32, static_cast<std::uint8_t>(i));
    const Bytes e = w.take();
    b.insert(b.end(), e.begin(), e.end());
  }
  return b;
}

TEST(Ratchet, DecoderRefusesShortCutAndInconsistentStates) {
  Pair p;
  expect_opens(p.bob, send(p.alice, "x"), "x");  // Bob now has every field present
  const auto good = encode_ratchet_state(p.bob);
  const Bytes good_bytes(good.view().begin(), good.view().end());

  const auto flag_set = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good_bytes;
    b[at] = v;
    return b;
  };
  struct Case {
    std::string name;
    Bytes bytes;
    bool accepted;
  };
  Bytes trailing = good_bytes;
  trailing.push_back(0xEE);
  const Case cases[] = {
      {"as written", good_bytes, true},
      {"trailing bytes are ignored", trailing, true},
      {"178 bytes", Bytes(good_bytes.begin(), good_bytes.end() - 1), false},
      {"empty", Bytes{}, false},
      {"64 skipped keys", with_skipped(good, 64, 64), true},
      {"65 skipped keys", with_skipped(good, 65, 65), false},
      {"count 66", with_skipped(good, 66, 66), false},
      {"count above the entries", with_skipped(good, 3, 2), false},
      {"count 2^32-1", with_skipped(good, 0xFFFFFFFF, 1), false},
      {"receiving chain without remote key", flag_set(64, 0), false},
      {"receiving chain with remote flag 2", flag_set(64, 2), false},
      {"no receiving chain, no remote key", flag_set(130, 0), true},
      {"sending chain flag 2", flag_set(97, 2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_ratchet_state(c.bytes).has_value(), c.accepted);
  }

  auto sixty_four = decode_ratchet_state(with_skipped(good, 64, 64));
  ASSERT_TRUE(sixty_four);
  EXPECT_EQ(sixty_four->skipped.size(), 64u);
  EXPECT_EQ(sixty_four->skipped[5].n, 5u);
  auto no_send = decode_ratchet_state(flag_set(97, 2));
  ASSERT_TRUE(no_send);
  EXPECT_FALSE(no_send->sending_chain);
  EXPECT_EQ(ratchet_encrypt(*no_send, kPairId, as_bytes("x")).error(),
            RatchetError::NoSendingChain);
}

TEST(RatchetDeathTest, AReceivingChainWithoutRemoteKeyStopsASkip) {
  // Only a state built in memory can get here: the decoder refuses it.
  RatchetState broken;
  broken.receiving_chain = Secret<32>::random();
  EXPECT_DEATH((void)skip_message_keys(broken, 3), "ckr varsa dhr da vardır");
}

TEST(Ratchet, WipeClearsEveryKeyAndChain) {
  Pair p;
  const RatchetMessage m0 = send(p.alice, "m0");
  (void)send(p.alice, "m1");
  expect_opens(p.bob, send(p.alice, "m2"), "m2");
  ASSERT_FALSE(p.bob.skipped.empty());
  wipe_ratchet_state(p.bob);
  EXPECT_TRUE(p.bob.skipped.empty());
  EXPECT_FALSE(p.bob.sending_chain || p.bob.receiving_chain);
  EXPECT_TRUE(p.bob.root_key == Secret<32>{});
  EXPECT_EQ(ratchet_encrypt(p.bob, kPairId, as_bytes("x")).error(), RatchetError::NoSendingChain);
  EXPECT_FALSE(receive(p.bob, m0));
}

TEST(RatchetHeader, RoundTripsAndRefusesOtherLengths) {
  const RatchetHeader h{sha256(as_bytes("k")), 0x01020304, 0xA0B0C0D0};
  const auto bytes = encode_ratchet_header(h);
  EXPECT_EQ(to_hex(ByteView(bytes).subspan(32)), "04030201d0c0b0a0");
  EXPECT_EQ(decode_ratchet_header(bytes), h);
  EXPECT_FALSE(decode_ratchet_header(ByteView(bytes).first(39)));
  Bytes longer(bytes.begin(), bytes.end());
  longer.push_back(0);
  EXPECT_FALSE(decode_ratchet_header(longer));
}

// Two parties talk at random: each turn one of them either sends, or
// receives one of the messages in flight to it, chosen at random; now and
// then a party is stored and read back (only when it holds no skipped keys,
// which the stored form does not keep). Every message must open exactly
// once with its own text.
TEST(Ratchet, RandomisedConversationWithRandomDeliveryAndRestores) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Pair p;
    RatchetState* party[2] = {&p.alice, &p.bob};
    std::deque<std::pair<RatchetMessage, std::string>> in_flight[2];  // to party i
    int sent = 0, opened = 0, restores = 0;
    bool bob_heard = false;
    for (int turn = 0; turn < 1500; ++turn) {
      const int who = static_cast<int>(rng() % 2);
      const int roll = static_cast<int>(rng() % 100);
      auto& inbox = in_flight[who];
      if (roll < 45 && in_flight[1 - who].size() < 40 && (who == 0 || bob_heard)) {
        const std::string msg = "from " + std::to_string(who) + " #" + std::to_string(sent++);
        in_flight[1 - who].emplace_back(send(*party[who], msg), msg);
      } else if (roll < 92 && !inbox.empty()) {
        const std::size_t pick = rng() % inbox.size();
        auto [m, msg] = std::move(inbox[pick]);
        inbox.erase(inbox.begin() + static_cast<std::ptrdiff_t>(pick));
        expect_opens(*party[who], m, msg);
        if (who == 1) bob_heard = true;
        ++opened;
      } else if (party[who]->skipped.empty()) {
        const auto bytes = encode_ratchet_state(*party[who]);
        auto back = decode_ratchet_state(bytes);
        ASSERT_TRUE(back);
        ASSERT_TRUE(encode_ratchet_state(*back) == bytes);
        *party[who] = std::move(*back);
        ++restores;
      }
      if (::testing::Test::HasFailure()) return;
    }
    // Deliver the rest in random order.
    for (int who : {0, 1}) {
      auto& inbox = in_flight[who];
      std::shuffle(inbox.begin(), inbox.end(), rng);
      for (auto& [m, msg] : inbox) {
        expect_opens(*party[who], m, msg);
        ++opened;
      }
    }
    EXPECT_EQ(opened, sent);
    EXPECT_GT(restores, 10);
  }
}

}  // namespace
}  // namespace qv::crypto
