#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <sodium.h>
#include <type_traits>

#include "core/frame.hpp"
#include "crypto/hash.hpp"
#include "crypto/invite.hpp"
#include "crypto/invite_response.hpp"
#include "crypto/labels.hpp"
#include "crypto/pow.hpp"
#include "crypto/sodium.hpp"

namespace qv::core {
namespace {

using crypto::Array;
using crypto::as_bytes;
using crypto::Bytes;
using crypto::ByteView;
using crypto::sha256;
using crypto::to_hex;
using crypto::View;

constexpr std::uint64_t kNow = 1'750'000'000;

// Keys of different roles cannot trade places: a swapped call, or one with
// unnamed keys, does not compile.
using crypto::Key32;
using crypto::OwnIdentityKey, crypto::PeerIdentityKey, crypto::X3dhSecret;
using crypto::OwnRatchetSecret, crypto::PeerRatchetKey;
static_assert(
    std::is_invocable_v<decltype(attach_peer_write_key), Channel, OwnWriteSeed, PeerWriteKey>);
static_assert(
    !std::is_invocable_v<decltype(attach_peer_write_key), Channel, PeerWriteKey, OwnWriteSeed>);
static_assert(!std::is_invocable_v<decltype(attach_peer_write_key), Channel, Key32, Key32>);
static_assert(!std::is_convertible_v<Key32, OwnWriteSeed>);
static_assert(!std::is_constructible_v<PeerWriteKey, OwnWriteSeed>);

static_assert(std::is_invocable_v<decltype(open_channel_as_initiator), X3dhSecret, PeerRatchetKey,
                                  Key32, OwnIdentityKey, PeerIdentityKey>);
static_assert(!std::is_invocable_v<decltype(open_channel_as_initiator), X3dhSecret, PeerRatchetKey,
                                   Key32, PeerIdentityKey, OwnIdentityKey>);
static_assert(!std::is_invocable_v<decltype(open_channel_as_initiator), Key32, PeerRatchetKey,
                                   X3dhSecret, OwnIdentityKey, PeerIdentityKey>);
static_assert(!std::is_invocable_v<decltype(open_channel_as_initiator), X3dhSecret, PeerIdentityKey,
                                   Key32, OwnIdentityKey, PeerRatchetKey>);
static_assert(std::is_invocable_v<decltype(open_channel_as_responder), X3dhSecret, OwnRatchetSecret,
                                  Key32, OwnIdentityKey, PeerIdentityKey>);
static_assert(!std::is_invocable_v<decltype(open_channel_as_responder), X3dhSecret,
                                   OwnRatchetSecret, Key32, PeerIdentityKey, OwnIdentityKey>);
static_assert(!std::is_invocable_v<decltype(open_channel_as_responder), OwnRatchetSecret,
                                   X3dhSecret, Key32, OwnIdentityKey, PeerIdentityKey>);

std::string text(const crypto::SecretBytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
std::string hex(const crypto::SecretBytes& b) { return to_hex(b.view()); }

// The two channels of one real pairing: the invitee starts the ratchet
// (initiator), the inviter answers (responder), each from its own handshake.
struct Pair {
  Channel invitee;
  Channel inviter;
  Array<32> invitee_write_key{};  // the public keys each side handed over
  Array<32> inviter_write_key{};
};

// `before_attach` runs on the two channels before the write keys are
// attached.
Pair pair_up(bool write_auth = true, const std::function<void(Pair&)>& before_attach = {}) {
  crypto::InviteSecrets invite = crypto::new_invite_secrets();
  const crypto::PrekeyBundle bundle =
      crypto::build_prekey_bundle(invite, crypto::expiry_minutes(kNow + 180));
  auto accepted = crypto::answer_prekey_bundle(bundle, kNow + 60);
  EXPECT_TRUE(accepted);
  auto completed = crypto::complete_invite(invite, accepted->response);
  EXPECT_TRUE(completed);
  const crypto::PairingHandshake& a = accepted->handshake;
  const crypto::PairingHandshake& b = completed->handshake;
  EXPECT_TRUE(a.initiator && !b.initiator);
  Pair p{
      open_channel_as_initiator(
          crypto::X3dhSecret(a.x3dh_secret), crypto::PeerRatchetKey(a.ratchet_key), a.drop_secret,
          crypto::OwnIdentityKey(a.own_ik_ed), crypto::PeerIdentityKey(a.peer_ik_ed)),
      open_channel_as_responder(
          crypto::X3dhSecret(b.x3dh_secret), crypto::OwnRatchetSecret(b.ratchet_key), b.drop_secret,
          crypto::OwnIdentityKey(b.own_ik_ed), crypto::PeerIdentityKey(b.peer_ik_ed)),
      b.peer_write_key, a.peer_write_key};
  if (before_attach) before_attach(p);
  if (write_auth) {
    auto ia = attach_peer_write_key(std::move(p.invitee), OwnWriteSeed(a.own_write_seed),
                                    PeerWriteKey(a.peer_write_key));
    auto ib = attach_peer_write_key(std::move(p.inviter), OwnWriteSeed(b.own_write_seed),
                                    PeerWriteKey(b.peer_write_key));
    EXPECT_TRUE(ia && ib);
    p.invitee = std::move(*ia);
    p.inviter = std::move(*ib);
  }
  return p;
}

// Sends `msg` and opens it on the other side at the address it expects.
void deliver(Channel& from, Channel& to, const std::string& msg) {
  const std::uint64_t index = from.send_cursor;
  auto record = channel_send(from, as_bytes(msg));
  ASSERT_TRUE(record) << msg << ": " << to_string(record.error());
  const auto expected_at = recv_slot_address(to, index);
  ASSERT_TRUE(expected_at);
  EXPECT_EQ(to_hex(record->address), to_hex(expected_at->address)) << msg;
  auto got = channel_receive(to, index, record->blob);
  ASSERT_TRUE(got) << msg << ": " << to_string(got.error());
  EXPECT_EQ(text(*got), msg);
}

Channel reloaded(Channel& c) {
  const ChannelCheckpoint cp = encode_channel_checkpoint(c);
  auto back = restore_channel(cp);
  EXPECT_TRUE(back);
  return std::move(*back);
}

TEST(Channel, OnePairingTwoChannelsTalkBothWays) {
  Pair p = pair_up();
  EXPECT_EQ(p.invitee.pair_id, p.inviter.pair_id);
  EXPECT_EQ(p.invitee.pair_id.size(), 64u);
  // The pair id is the smaller identity key first.
  EXPECT_TRUE(
      std::lexicographical_compare(p.invitee.pair_id.begin(), p.invitee.pair_id.begin() + 32,
                                   p.invitee.pair_id.begin() + 32, p.invitee.pair_id.end()));

  // The inviter cannot write before it has heard from the invitee; the
  // refusal changes nothing.
  const std::string before = hex(encode_channel_checkpoint(p.inviter));
  EXPECT_EQ(channel_send(p.inviter, as_bytes("erken")).error(), ChannelError::NoSendChain);
  EXPECT_EQ(hex(encode_channel_checkpoint(p.inviter)), before);

  for (int i = 0; i < 3; ++i) deliver(p.invitee, p.inviter, "merhaba " + std::to_string(i));
  deliver(p.inviter, p.invitee, "hoş geldin");
  deliver(p.inviter, p.invitee, "nasılsın?");
  deliver(p.invitee, p.inviter, "iyiyim");
  EXPECT_EQ(p.invitee.send_cursor, 4u);
  EXPECT_EQ(p.inviter.recv_cursor, 4u);
  EXPECT_EQ(p.inviter.send_cursor, 2u);
  EXPECT_EQ(p.invitee.recv_cursor, 2u);

  // Checkpoint and restore both sides mid-conversation, then go on.
  p.invitee = reloaded(p.invitee);
  p.inviter = reloaded(p.inviter);
  EXPECT_EQ(p.invitee.send_chain.index(), 4u);
  EXPECT_EQ(p.invitee.recv_chain.index(), 2u);
  deliver(p.inviter, p.invitee, "kayıttan sonra");
  deliver(p.invitee, p.inviter, "ben de");
  deliver(p.invitee, p.inviter, "bir daha");
  p.inviter = reloaded(p.inviter);
  deliver(p.inviter, p.invitee, "tamam");
  EXPECT_EQ(take_gap_count(p.invitee), 0u);
  EXPECT_EQ(take_gap_count(p.inviter), 0u);
}

TEST(Channel, OutOfOrderIndicesMoveTheCursorRightAndACheckpointSealsThePast) {
  Pair p = pair_up();
  std::vector<RelayRecord> records;
  for (int i = 0; i < 6; ++i) {
    auto r = channel_send(p.invitee, as_bytes("m" + std::to_string(i)));
    ASSERT_TRUE(r);
    records.push_back(*r);
  }
  Channel& bob = p.inviter;
  ASSERT_TRUE(channel_receive(bob, 5, records[5].blob));
  EXPECT_EQ(bob.recv_cursor, 6u);
  // Five keys were skipped to open index 5.
  EXPECT_EQ(bob.gap_count, 5);
  auto three = channel_receive(bob, 3, records[3].blob);
  ASSERT_TRUE(three);
  EXPECT_EQ(text(*three), "m3");
  EXPECT_EQ(bob.recv_cursor, 6u);  // never lowered
  EXPECT_EQ(bob.gap_count, 4);     // one skipped key was used
  EXPECT_EQ(take_gap_count(bob), 4u);
  EXPECT_EQ(take_gap_count(bob), 0u);

  // The window starts past the highest index received.
  const auto window = recv_window_addresses(bob, 3);
  ASSERT_EQ(window.size(), 3u);
  EXPECT_EQ(window[0].index, 6u);

  // A checkpoint moves the receive chain to the cursor: index 4, still
  // unread, can no longer be opened, in this run or after a restart.
  const ChannelCheckpoint cp = encode_channel_checkpoint(bob);
  EXPECT_EQ(bob.recv_chain.index(), 6u);
  EXPECT_EQ(channel_receive(bob, 4, records[4].blob).error(), ChannelError::BelowBase);
  EXPECT_FALSE(recv_slot_address(bob, 4));
  auto restored = restore_channel(cp);
  ASSERT_TRUE(restored);
  EXPECT_EQ(channel_receive(*restored, 4, records[4].blob).error(), ChannelError::BelowBase);
  // The next message still opens on the restored channel.
  deliver(p.invitee, *restored, "m6");
}

TEST(Channel, FrameSizeLimitDoesNotBurnAMessageKey) {
  Pair p = pair_up();
  const Bytes fits(kMaxFrameSize, 0x61), too_big(kMaxFrameSize + 1, 0x62);
  auto first = channel_send(p.invitee, fits);
  ASSERT_TRUE(first);
  auto opened = channel_receive(p.inviter, 0, first->blob);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), kMaxFrameSize);

  // One byte more is refused before anything moves: the ratchet, the cursor
  // and the stored state are as they were.
  const std::uint32_t ns = p.invitee.ratchet.ns;
  EXPECT_EQ(channel_send(p.invitee, too_big).error(), ChannelError::Seal);
  EXPECT_EQ(p.invitee.ratchet.ns, ns);
  EXPECT_EQ(p.invitee.send_cursor, 1u);
  // So the peer sees no lost message.
  deliver(p.invitee, p.inviter, "sonraki");
  EXPECT_EQ(take_gap_count(p.inviter), 0u);
}

TEST(Channel, ForeignOrMisplacedBlobsFailToOpen) {
  Pair p = pair_up(), other = pair_up();
  auto record = channel_send(p.invitee, as_bytes("yalnız bize"));
  auto foreign = channel_send(other.invitee, as_bytes("başka"));
  ASSERT_TRUE(record && foreign);
  const std::string before = hex(encode_channel_checkpoint(p.inviter));
  // Another channel's record, the right record at another index, a blob of
  // the wrong size, and a changed byte: all Seal, and nothing changes.
  EXPECT_EQ(channel_receive(p.inviter, 0, foreign->blob).error(), ChannelError::Seal);
  EXPECT_EQ(channel_receive(p.inviter, 1, record->blob).error(), ChannelError::Seal);
  EXPECT_EQ(channel_receive(p.inviter, 0, ByteView(record->blob).first(4095)).error(),
            ChannelError::Seal);
  auto changed = record->blob;
  changed[100] ^= 1;
  EXPECT_EQ(channel_receive(p.inviter, 0, changed).error(), ChannelError::Seal);
  EXPECT_EQ(hex(encode_channel_checkpoint(p.inviter)), before);

  // A blob that opens but holds fewer than 40 bytes is Malformed; one with a
  // header that the ratchet refuses is Ratchet.
  const auto leaf = crypto::address_leaf_at(p.invitee.send_chain, 1);
  ASSERT_TRUE(leaf);
  const Bytes short_message(39, 7), bogus_message(80, 7);
  auto short_blob = crypto::seal_replica(leaf->replica_key(), leaf->slot(), 1, short_message);
  auto bogus_blob = crypto::seal_replica(leaf->replica_key(), leaf->slot(), 1, bogus_message);
  ASSERT_TRUE(short_blob && bogus_blob);
  EXPECT_EQ(channel_receive(p.inviter, 1, *short_blob).error(), ChannelError::Malformed);
  EXPECT_EQ(channel_receive(p.inviter, 1, *bogus_blob).error(), ChannelError::Ratchet);
  EXPECT_EQ(hex(encode_channel_checkpoint(p.inviter)), before);
  // The genuine record still opens.
  auto got = channel_receive(p.inviter, 0, record->blob);
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), "yalnız bize");
  EXPECT_EQ(to_string(ChannelError::Malformed), "ChannelError::Malformed");
  EXPECT_EQ(error_name(ChannelError::NoSendChain), "NoSendChain");
}

TEST(Channel, WriteAuthorisationKeysAndAddresses) {
  Pair p = pair_up();
  // Each side's write public key is the key the other side stored.
  ASSERT_TRUE(channel_write_public_key(p.invitee));
  EXPECT_EQ(to_hex(*channel_write_public_key(p.invitee)), to_hex(p.invitee_write_key));
  EXPECT_EQ(to_hex(*channel_write_public_key(p.inviter)), to_hex(p.inviter_write_key));
  EXPECT_EQ(to_hex(p.inviter.peer_write_key.view()), to_hex(p.invitee_write_key));

  // Without write authorisation the address is the slot itself, and there
  // is no proof and no header.
  Pair plain = pair_up(false);
  EXPECT_FALSE(channel_write_public_key(plain.invitee));
  auto bare = channel_send(plain.invitee, as_bytes("eski"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->write_proof);
  EXPECT_EQ(bare->address, bare->slot);
  EXPECT_EQ(to_hex(recv_slot_address(plain.inviter, 0)->address), to_hex(bare->slot));
  EXPECT_FALSE(pow_relay_write(*bare));

  // A key that is not a usable point is refused.
  Array<32> off_curve{};
  off_curve[0] = 2;
  Array<32> small_order{};
  small_order[0] = 1;  // the neutral point
  for (const Array<32>& bad : {off_curve, small_order}) {
    auto refused = attach_peer_write_key(pair_up(false).invitee,
                                         OwnWriteSeed(sha256(as_bytes("seed"))), PeerWriteKey(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ChannelError::BadWriteAuth);
  }

  // Attaching again replaces both keys.
  const Array<32> seed2 = sha256(as_bytes("second seed"));
  auto again = attach_peer_write_key(std::move(plain.invitee), OwnWriteSeed(seed2),
                                     PeerWriteKey(p.invitee_write_key));
  ASSERT_TRUE(again);
  EXPECT_EQ(to_hex(*channel_write_public_key(*again)),
            to_hex(crypto::wauth_public_key(crypto::wauth_key_from_seed(seed2))));
  EXPECT_EQ(to_hex(again->own_write_seed.view()), to_hex(seed2));
}

// The one test of the real proof of work (about a second or two).
TEST(Channel, RecordAddressSignatureAndProductionProofOfWork) {
  Pair p = pair_up();
  deliver(p.invitee, p.inviter, "ilk");
  auto record = channel_send(p.inviter, as_bytes("yanıt"));
  ASSERT_TRUE(record && record->write_proof);
  // The record lies where the peer looks for it.
  EXPECT_EQ(to_hex(record->address), to_hex(recv_slot_address(p.invitee, 0)->address));

  // The proof is a plain Ed25519 signature under the blinded key A′.
  const auto& proof = *record->write_proof;
  const Array<32> digest = crypto::wauth_message_digest(record->slot, record->blob);
  crypto::ensure_sodium();
  EXPECT_EQ(crypto_sign_ed25519_verify_detached(proof.data() + 32, digest.data(), digest.size(),
                                                proof.data()),
            0);
  Array<32> tampered = digest;
  tampered[0] ^= 1;
  EXPECT_NE(crypto_sign_ed25519_verify_detached(proof.data() + 32, tampered.data(), tampered.size(),
                                                proof.data()),
            0);

  const auto header = pow_relay_write(*record);
  ASSERT_TRUE(header);
  EXPECT_EQ(to_hex(crypto::effective_slot(header->slot, header->write_key)),
            to_hex(record->address));
  // A relay's check, from the pieces: the 22-bit filter and the Argon2id bit.
  const ByteView kv = as_bytes(crypto::label::kPowKv);
  EXPECT_TRUE(crypto::pow_prefilter_ok(crypto::pow_preimage(kv, record->address, record->blob),
                                       header->work));
  EXPECT_GE(crypto::leading_zero_bits(
                crypto::pow_argon2_hash(kv, record->address, record->blob, header->work)),
            1u);
}

TEST(Channel, CheckpointRoundTripKeepsEveryStoredField) {
  Pair p = pair_up();
  deliver(p.invitee, p.inviter, "bir");
  deliver(p.invitee, p.inviter, "iki");
  deliver(p.inviter, p.invitee, "üç");
  p.inviter.empty_rounds = 77;
  p.inviter.gap_count = 5;
  const ChannelCheckpoint cp = encode_channel_checkpoint(p.inviter);
  EXPECT_EQ(cp.size(), kCheckpointWithWriteAuth);
  auto back = restore_channel(cp);
  ASSERT_TRUE(back);
  EXPECT_EQ(to_hex(crypto::encode_ratchet_state(back->ratchet).view()),
            to_hex(crypto::encode_ratchet_state(p.inviter.ratchet).view()));
  EXPECT_EQ(back->pair_id, p.inviter.pair_id);
  EXPECT_EQ(back->send_chain.index(), 1u);
  EXPECT_EQ(back->send_cursor, 1u);
  EXPECT_EQ(back->recv_chain.index(), 2u);
  EXPECT_EQ(back->recv_cursor, 2u);
  EXPECT_EQ(to_hex(back->send_chain.key()), to_hex(p.inviter.send_chain.key()));
  EXPECT_EQ(to_hex(back->recv_chain.key()), to_hex(p.inviter.recv_chain.key()));
  EXPECT_EQ(back->empty_rounds, 77u);
  EXPECT_EQ(back->gap_count, 0);  // never stored
  EXPECT_TRUE(back->write_auth);
  EXPECT_EQ(to_hex(back->own_write_seed.view()), to_hex(p.inviter.own_write_seed.view()));
  EXPECT_EQ(to_hex(back->peer_write_key.view()), to_hex(p.inviter.peer_write_key.view()));
  // Encoding the restored channel gives the same bytes.
  EXPECT_EQ(hex(encode_channel_checkpoint(*back)), hex(cp));

  Pair plain = pair_up(false);
  EXPECT_EQ(encode_channel_checkpoint(plain.invitee).size(), kCheckpointWithoutWriteAuth);
}

// Field offsets of a written checkpoint with a 179-byte ratchet state and a
// 64-byte pair id.
constexpr std::size_t kP = 4 + 179;
constexpr std::size_t kSendBase = kP, kRecvBase = kP + 40, kSendCursor = kP + 80,
                      kRecvCursor = kP + 88, kQ = kP + 98 + 64;

void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(RestoreChannel, Table) {
  Pair p = pair_up();
  deliver(p.invitee, p.inviter, "a");
  p.inviter.empty_rounds = 9;
  const ChannelCheckpoint cp = encode_channel_checkpoint(p.inviter);
  const Bytes full(cp.view().begin(), cp.view().end());
  ASSERT_EQ(full.size(), kQ + 65 + 4);
  const auto cut = [&](std::size_t n) { return Bytes(full.begin(), full.begin() + n); };
  const auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = full;
    b[at] = v;
    return b;
  };
  Bytes bad_key = full;
  std::fill(bad_key.begin() + kQ + 33, bad_key.begin() + kQ + 65, 0);
  bad_key[kQ + 33] = 2;  // y = 2 is not on the curve
  Bytes small_order_key = full;
  std::fill(small_order_key.begin() + kQ + 33, small_order_key.begin() + kQ + 65, 0);
  small_order_key[kQ + 33] = 1;  // the neutral point
  Bytes without_auth = cut(kQ);
  without_auth.push_back(0);
  for (std::uint8_t b : {9, 0, 0, 0}) without_auth.push_back(b);
  Bytes send_above = full, recv_above = full, cursors_equal_bases_lower = full;
  put_u64(send_above, kSendBase, 2);  // send cursor is 1
  put_u64(recv_above, kRecvBase, 2);  // receive cursor is 1
  put_u64(cursors_equal_bases_lower, kSendCursor, 9);
  Bytes long_ratchet = full;  // a state with one stored skipped key after it
  long_ratchet[0] = 179 + 68;
  long_ratchet.insert(long_ratchet.begin() + kP, 68, 0);
  long_ratchet[4 + 175] = 1;
  Bytes short_ratchet = full;
  short_ratchet[0] = 178;

  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
    bool write_auth;
    std::uint32_t empty_rounds;
  };
  const Case cases[] = {
      {"as written", full, true, true, 9},
      {"ends after the pair id", cut(kQ), true, false, 0},
      {"ends after the write keys", cut(kQ + 65), true, true, 0},
      {"count cut to 3 bytes", cut(kQ + 68), true, true, 0},
      {"count cut to 1 byte", cut(kQ + 66), true, true, 0},
      {"trailing bytes ignored",
       [&] {
         Bytes b = full;
         b.push_back(0xee);
         return b;
       }(),
       true, true, 9},
      {"flag 0 with its count", without_auth, true, false, 9},
      {"flag 0 without count", Bytes(without_auth.begin(), without_auth.begin() + kQ + 1), true,
       false, 0},
      {"flag 2", with(kQ, 2), false, false, 0},
      {"flag 255", with(kQ, 255), false, false, 0},
      {"flag 1, keys cut", cut(kQ + 64), false, false, 0},
      {"flag 1, only the seed", cut(kQ + 33), false, false, 0},
      {"flag 1, nothing after", cut(kQ + 1), false, false, 0},
      {"peer key not on the curve", bad_key, false, false, 0},
      {"peer key of small order", small_order_key, false, false, 0},
      {"send base above its cursor", send_above, false, false, 0},
      {"receive base above its cursor", recv_above, false, false, 0},
      {"cursor above its base", cursors_equal_bases_lower, true, true, 9},
      {"ratchet with a stored skipped key", long_ratchet, true, true, 9},
      {"ratchet length 178", short_ratchet, false, false, 0},
      {"ratchet length past the end", with(1, 0x10), false, false, 0},
      {"pair id length past the end", with(kP + 97, 1), false, false, 0},
  };
  for (const Case& c : cases) {
    const auto ch = restore_channel(c.bytes);
    ASSERT_EQ(ch.has_value(), c.ok) << c.what;
    if (!ch) continue;
    EXPECT_EQ(ch->write_auth, c.write_auth) << c.what;
    EXPECT_EQ(ch->empty_rounds, c.empty_rounds) << c.what;
    EXPECT_EQ(ch->pair_id, p.inviter.pair_id) << c.what;
  }

  // Every truncation: only the cut points of the shorter forms restore.
  for (std::size_t n = 0; n < full.size(); ++n) {
    const bool form = n == kQ || n >= kQ + 65;
    EXPECT_EQ(restore_channel(cut(n)).has_value(), form) << n;
  }
}

TEST(RestoreChannel, AcceptsAnyPairIdLengthAndRestoredChannelsWork) {
  Pair p = pair_up();
  deliver(p.invitee, p.inviter, "önce");
  const ChannelCheckpoint cp = encode_channel_checkpoint(p.inviter);
  // A pair id of another length is carried as it is (the messages then no
  // longer open, since it is their associated data).
  Bytes shorter(cp.view().begin(), cp.view().end());
  shorter[kP + 96] = 3;
  shorter.erase(shorter.begin() + kP + 98 + 3, shorter.begin() + kP + 98 + 64);
  auto odd = restore_channel(shorter);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->pair_id.size(), 3u);
  auto record = channel_send(p.invitee, as_bytes("sonra"));
  ASSERT_TRUE(record);
  EXPECT_EQ(channel_receive(*odd, 1, record->blob).error(), ChannelError::Ratchet);
  auto good = restore_channel(cp);
  ASSERT_TRUE(good);
  EXPECT_EQ(text(*channel_receive(*good, 1, record->blob)), "sonra");
}

Channel silent_channel(std::uint32_t empty_rounds, std::uint64_t recv_cursor = 10) {
  Pair p = pair_up();
  Channel c = std::move(p.inviter);
  c.recv_cursor = recv_cursor;
  c.empty_rounds = empty_rounds;
  return c;
}

std::vector<std::uint64_t> indices(const std::vector<SlotAddress>& v) {
  std::vector<std::uint64_t> out;
  for (const auto& a : v) out.push_back(a.index);
  return out;
}

TEST(ReceiveWindow, WidthTable) {
  struct Case {
    std::uint32_t empty_rounds;
    std::uint64_t base, width;
  };
  const Case cases[] = {
      {0, 6, 6},     {3, 6, 6},   {4, 6, 12},
      {7, 6, 12},    {8, 6, 24},  {11, 6, 24},
      {12, 6, 48},   {40, 6, 48}, {4294967295u, 6, 48},
      {0, 100, 100},  // never narrower than the base
      {12, 1, 8},    {32, 1, 48}, {0, 0, 0},
      {20, 0, 0},
  };
  Channel c = silent_channel(0);
  for (const Case& k : cases) {
    c.empty_rounds = k.empty_rounds;
    const auto w = recv_window_width(c, k.base);
    ASSERT_EQ(w.size(), k.width) << k.empty_rounds << "/" << k.base;
    if (!w.empty()) {
      EXPECT_EQ(w.front().index, 10u);
      EXPECT_EQ(w.back().index, 10 + k.width - 1);
    }
  }
  // A base width whose product overflows saturates, then is capped at the
  // base: nothing wraps around.
  c.empty_rounds = 32;
  c.recv_cursor = ~std::uint64_t{0} - 3;
  EXPECT_TRUE(recv_window_width(c, std::uint64_t{1} << 62).empty());
}

TEST(ReceiveWindow, AddressesMatchTheSlotsAndStopBeforeOverflow) {
  Channel c = silent_channel(0, 4);
  const auto w = recv_window_addresses(c, 5);
  ASSERT_EQ(indices(w), (std::vector<std::uint64_t>{4, 5, 6, 7, 8}));
  for (const auto& a : w)
    EXPECT_EQ(to_hex(a.address), to_hex(recv_slot_address(c, a.index)->address));
  EXPECT_TRUE(recv_window_addresses(c, 0).empty());
  // A window that would pass 2^64 is empty.
  Channel far = silent_channel(0, ~std::uint64_t{0} - 1);
  EXPECT_TRUE(recv_window_addresses(far, 3).empty());
}

// The leaves a round derives are kept for the next rounds and the trial
// openings: what they give equals what a channel without them derives, they
// go as the cursor passes them, and addresses asked before the write keys
// were attached are not reused after.
TEST(ReceiveWindow, RememberedLeavesMatchFreshOnesAndGoWithTheCursor) {
  Pair p = pair_up(true, [](Pair& q) {
    for (Channel* c : {&q.invitee, &q.inviter}) ASSERT_EQ(recv_window_addresses(*c, 6).size(), 6u);
  });
  deliver(p.invitee, p.inviter, "m0");  // the write-key addresses, not the remembered slots
  deliver(p.inviter, p.invitee, "r0");

  Channel& bob = p.inviter;
  bob.empty_rounds = kProbeAfterEmptyRounds;
  const auto window = [](const Channel& c) {
    auto w = recv_window_addresses(c, 12);
    const auto probes = recv_probe_addresses(c, false, 0);
    w.insert(w.end(), probes.begin(), probes.end());
    return w;
  };
  const auto first = window(bob), second = window(bob);
  ASSERT_EQ(first.size(), 19u);
  Channel fresh = reloaded(bob);  // restored: nothing remembered
  ASSERT_TRUE(fresh.recv_memo.empty());
  const auto derived = window(fresh);
  for (const auto* w : {&second, &derived}) {
    ASSERT_EQ(w->size(), first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
      EXPECT_EQ((*w)[i].index, first[i].index);
      EXPECT_EQ(to_hex((*w)[i].address), to_hex(first[i].address)) << first[i].index;
    }
  }

  for (int i = 1; i <= 3; ++i) deliver(p.invitee, bob, "m" + std::to_string(i));
  EXPECT_EQ(bob.recv_cursor, 4u);
  ASSERT_FALSE(bob.recv_memo.empty());
  EXPECT_GE(bob.recv_memo.begin()->first, bob.recv_cursor);
  // Asking far and wide never keeps more than a few rounds' worth.
  for (std::uint64_t at = 0; at < 40; ++at) (void)recv_slot_address(bob, 100 + at * 7);
  (void)window(bob);
  EXPECT_LE(bob.recv_memo.size(), 128u);
  deliver(p.invitee, bob, "m4");
}

TEST(ReceiveWindow, ProbeTable) {
  struct Case {
    std::uint32_t empty_rounds;
    bool single;
    std::uint64_t tick;
    std::vector<std::uint64_t> want;  // offsets from the cursor
  };
  const std::vector<std::uint64_t> all{64, 128, 256, 512, 1024, 2048, 4096};
  const Case cases[] = {
      {0, false, 0, {}},    {3, false, 0, {}},
      {3, true, 9, {}},     {4, false, 0, all},
      {100, false, 5, all}, {4, true, 9, {256}},
      {4, true, 0, {64}},   {4, true, 6, {4096}},
      {4, true, 7, {64}},   {24, true, ~std::uint64_t{0}, {128}},  // (2^64 - 1) mod 7 = 1
  };
  Channel c = silent_channel(0, 3);
  for (const Case& k : cases) {
    c.empty_rounds = k.empty_rounds;
    std::vector<std::uint64_t> want;
    for (auto o : k.want) want.push_back(3 + o);
    const auto probes = recv_probe_addresses(c, k.single, k.tick);
    EXPECT_EQ(indices(probes), want) << k.empty_rounds << " " << k.single << " " << k.tick;
    for (const auto& a : probes) {
      EXPECT_EQ(to_hex(a.address), to_hex(recv_slot_address(c, a.index)->address));
    }
  }
}

TEST(ReceiveWindow, ProbesPastTopAreSkipped) {
  // With the receive chain moved near the top, only the offsets that stay
  // below 2^64 are probed.
  Channel c = silent_channel(4, 0);
  const std::uint64_t top = ~std::uint64_t{0} - 200;
  c.recv_chain = crypto::AddressChain(c.recv_chain.key(), top);
  c.recv_cursor = top;
  EXPECT_EQ(indices(recv_probe_addresses(c, false, 0)),
            (std::vector<std::uint64_t>{top + 64, top + 128}));
  EXPECT_TRUE(recv_probe_addresses(c, true, 2).empty());  // 256 is past the top
}

TEST(NotePollRound, Table) {
  struct Case {
    std::uint32_t before;
    bool hit;
    std::uint32_t after;
    bool changed;
  };
  const Case cases[] = {
      {0, true, 0, false},
      {0, false, 1, false},
      {2, false, 3, false},
      {3, false, 4, true},  // 6 → 12
      {5, false, 6, false},
      {7, false, 8, true},    // 12 → 24
      {11, false, 12, true},  // 24 → 48
      {12, false, 13, false},
      {23, false, 24, true},  // silence begins
      {24, false, 25, false},
      {30, true, 0, true},  // 48 and silent → 6
      {4, true, 0, true},
      {3, true, 0, false},
      {1, true, 0, false},
      {4294967294u, false, 4294967295u, false},
      {4294967295u, false, 4294967295u, false},  // saturates
  };
  Channel c = silent_channel(0);
  for (const Case& k : cases) {
    c.empty_rounds = k.before;
    EXPECT_EQ(note_poll_round(c, k.hit), k.changed) << k.before << " " << k.hit;
    EXPECT_EQ(c.empty_rounds, k.after) << k.before << " " << k.hit;
  }
}

TEST(GapCount, Table) {
  struct Case {
    std::int64_t gap;
    std::uint64_t taken;
  };
  const Case cases[] = {{0, 0}, {5, 5}, {-3, 0}, {INT64_MAX, INT64_MAX}, {INT64_MIN, 0}};
  Channel c = silent_channel(0);
  for (const Case& k : cases) {
    c.gap_count = k.gap;
    EXPECT_EQ(take_gap_count(c), k.taken) << k.gap;
    EXPECT_EQ(c.gap_count, 0);
  }
}

TEST(GapCount, LateMessagesPayBackAndTheSumSaturates) {
  Pair p = pair_up();
  std::vector<RelayRecord> records;
  for (int i = 0; i < 4; ++i) records.push_back(*channel_send(p.invitee, as_bytes("x")));
  ASSERT_TRUE(channel_receive(p.inviter, 3, records[3].blob));  // skips 3
  ASSERT_TRUE(channel_receive(p.inviter, 0, records[0].blob));
  ASSERT_TRUE(channel_receive(p.inviter, 1, records[1].blob));
  ASSERT_TRUE(channel_receive(p.inviter, 2, records[2].blob));
  EXPECT_EQ(p.inviter.gap_count, 0);
  EXPECT_EQ(p.inviter.ratchet.skipped_count, 0u);  // taken into the channel
  EXPECT_EQ(p.inviter.ratchet.skipped_hits, 0u);

  // Near the limit the sum stays at the limit.
  auto next = channel_send(p.invitee, as_bytes("y"));
  auto later = channel_send(p.invitee, as_bytes("z"));
  p.inviter.gap_count = INT64_MAX;
  ASSERT_TRUE(channel_receive(p.inviter, 5, later->blob));
  EXPECT_EQ(p.inviter.gap_count, INT64_MAX);
  p.inviter.gap_count = INT64_MIN;
  ASSERT_TRUE(channel_receive(p.inviter, 4, next->blob));  // one skipped key used: −1
  EXPECT_EQ(p.inviter.gap_count, INT64_MIN);
}

TEST(Channel, RestoredBaseAboveItsCursorIsRefusedRatherThanStoppingLater) {
  // A channel whose base lies above its cursor cannot be checkpointed; such
  // bytes are refused when read, so the process is never stopped by them.
  Pair p = pair_up();
  const ChannelCheckpoint cp = encode_channel_checkpoint(p.invitee);
  Bytes b(cp.view().begin(), cp.view().end());
  put_u64(b, kSendBase, 1);
  EXPECT_FALSE(restore_channel(b));
  // The broken state in memory still stops the process at its checkpoint.
  p.invitee.send_chain = crypto::AddressChain(p.invitee.send_chain.key(), 1);
  EXPECT_DEATH((void)encode_channel_checkpoint(p.invitee), "send tabanı imlecin üstünde olamaz");
  p.inviter.recv_chain = crypto::AddressChain(p.inviter.recv_chain.key(), 1);
  EXPECT_DEATH((void)encode_channel_checkpoint(p.inviter), "recv tabanı imlecin üstünde olamaz");
  // And a send at a cursor below the base is BelowBase.
  EXPECT_EQ(channel_send(p.invitee, as_bytes("x")).error(), ChannelError::BelowBase);
}

}  // namespace
}  // namespace qv::core
