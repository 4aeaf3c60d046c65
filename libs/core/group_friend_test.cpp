/*
 * Tests the friend handshake two group members run through their shared group: the key and seed
 * derivations, the rules `friend_pair` checks, and the full request, acceptance and completion
 * round trip. `friend_pair` gives each side a pairing with the same pair key. The requester seals
 * a prekey bundle with `build_friend_request`, which only the addressed peer opens for that
 * request id. The peer answers the bundle and seals the answer with `build_friend_acceptance`.
 * `complete_friend_acceptance` needs the requester's account secret and contact table, and refuses
 * records from any other pair, request or account.
 */
#include "core/group_friend.hpp"

#include <gtest/gtest.h>

#include "core/channel.hpp"
#include "core/frame.hpp"
#include "crypto/groupkeys.hpp"
#include "crypto/hash.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "crypto/sealing.hpp"
#include "tests/fixtures/group_world.hpp"

namespace qv::core {
namespace {

using crypto::Array;
using crypto::as_bytes;
using crypto::Bytes;
using crypto::ByteView;
using testing::test_key;

// Fixed clock in seconds, used as the request time; the bundle's expiry is checked against kNow
// plus 604800 seconds (seven days).
constexpr std::uint64_t kNow = 1'760'000'000;

// The 8 passed here is the same value Members gives the roster's version, and the account key uses
// the same derivation as account() below.
GroupSession member(const std::string& who) {
  // Static, so it is computed once and every member's session carries the same group write key.
  static const Array<32> key =
      crypto::wauth_public_key(crypto::wauth_key_from_seed(test_key("group write seed")));
  return new_group_session(1, 0, key, test_key(who + " root"), 8, test_key(who + " account"));
}

// Three members a, b and c at roster indices 0, 1 and 2, in push order.
struct Members {
  std::vector<GroupSession> s;
  Members() {
    crypto::Roster r;
    r.version = 8;
    for (const char* who : {"a", "b", "c"}) {
      s.push_back(member(who));
      r.keys.push_back(s.back().member_public);
    }
    // Assigned only after every key is pushed, so each session holds the full three-key roster.
    for (GroupSession& m : s) m.roster = r;
  }
};

// Reproduces the account key member() gave the session, so a test can hand the requester's own
// account secret to the completion.
crypto::Secret<32> account(const char* who) { return test_key(std::string(who) + " account"); }

// Drops the kFriendHeaderSize-byte record header and leaves the sealed packet that
// open_friend_request and complete_friend_acceptance take.
ByteView packet_of(const crypto::SecretBytes& record) {
  return record.view().subspan(kFriendHeaderSize);
}

TEST(FriendKeys, Derivations) {
  const auto salt = test_key("pairwise"), gid = test_key("group id");
  // The label alone ("req" versus "ack") must separate the two keys, and changing the request id
  // from 5 to 6 must change the key too.
  const auto req = derive_friend_key(salt, gid, 5, as_bytes("req"));
  const auto ack = derive_friend_key(salt, gid, 5, as_bytes("ack"));
  EXPECT_FALSE(req == ack);
  EXPECT_FALSE(req == derive_friend_key(salt, gid, 6, as_bytes("req")));
  // Spelled out: the key and n (little-endian) and the label are the input
  // keying material, the first argument the salt.
  Bytes ikm(gid.view().begin(), gid.view().end());
  // The request id 5 written as eight little-endian bytes.
  for (const std::uint8_t b : {5, 0, 0, 0, 0, 0, 0, 0}) ikm.push_back(b);
  ikm.insert(ikm.end(), {'r', 'e', 'q'});
  // The info argument is the fixed friend-key label, so this pins the exact HKDF layout
  // derive_friend_key uses.
  EXPECT_TRUE(req == crypto::hkdf_sha256_key<32>(salt, ikm, as_bytes("qv/friend/key/v1")));

  // The seed must change with the peer member's key and with the request id.
  const auto seed = derive_friend_seed(test_key("acct"), gid, test_key("member b"), 5);
  EXPECT_FALSE(seed == derive_friend_seed(test_key("acct"), gid, test_key("member c"), 5));
  EXPECT_FALSE(seed == derive_friend_seed(test_key("acct"), gid, test_key("member b"), 6));
}

// Refusals: asking oneself, index 3 beyond a three-member roster, a session without a roster, a
// roster that lacks one's own key, and a peer key of all zeros.
TEST(FriendPair, NeedsTwoMembersWithAKey) {
  Members g;
  EXPECT_EQ(friend_pair(g.s[0], 0).error().error, FriendError::OwnIndex);
  EXPECT_EQ(friend_pair(g.s[0], 3).error().error, FriendError::NoSuchMember);
  GroupSession outsider = member("d");
  EXPECT_EQ(friend_pair(outsider, 1).error().error, FriendError::NotMember);
  outsider.roster = g.s[0].roster;
  EXPECT_EQ(friend_pair(outsider, 1).error().error, FriendError::NotMember);
  GroupSession weak = member("a");
  weak.roster = g.s[0].roster;
  weak.roster->keys[2] = Array<32>{};  // small order
  EXPECT_EQ(friend_pair(weak, 2).error().error, FriendError::BadMemberKey);

  // Each direction derives the pair key on its own, and both must get the same value.
  const auto ab = friend_pair(g.s[0], 1);
  const auto ba = friend_pair(g.s[1], 0);
  ASSERT_TRUE(ab && ba);
  EXPECT_TRUE(ab->pair_key == ba->pair_key);
  EXPECT_EQ(ab->own_index, 0);
  EXPECT_EQ(ab->peer_index, 1);
  EXPECT_EQ(ab->peer_roster_key, g.s[1].member_public);
  EXPECT_EQ(ab->group_id, g.s[0].group_id);
}

// A asks B; B accepts; A completes. Both ends hold the same pairing, and
// their channels talk.
TEST(FriendRequest, RequestAcceptComplete) {
  Members g;
  // Eight distinct bytes, so a byte-order slip in the encoded request id would show.
  const std::uint64_t n = 0x0102030405060708;
  const auto a_to_b = friend_pair(g.s[0], 1);
  const auto b_to_a = friend_pair(g.s[1], 0);
  ASSERT_TRUE(a_to_b && b_to_a);

  const crypto::SecretBytes request = build_friend_request(*a_to_b, account("a"), n, kNow);
  ASSERT_EQ(request.size(), 279u);
  EXPECT_EQ(request[0], kFriendRequest);
  EXPECT_EQ(request[1], 1);  // the member asked
  // The body is parsed from byte 1 on and carries the request id next to the sealed packet.
  const auto body = parse_friend_body(request.view().subspan(1));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->request_id, n);

  const auto bundle = open_friend_request(*b_to_a, n, body->packet);
  ASSERT_TRUE(bundle);
  EXPECT_TRUE(crypto::verify_prekey_bundle(*bundle));
  // The expiry is kNow plus seven days, in the minute units of expiry_minutes.
  EXPECT_EQ(bundle->expiry, crypto::expiry_minutes(kNow + 604800));
  // The bundle is the one A's seed gives, on every derivation.
  EXPECT_EQ(*bundle, crypto::build_prekey_bundle(friend_inviter_secrets(account("a"), *a_to_b, n),
                                                 bundle->expiry));

  // B answers one hour (3600 s) after the request.
  auto accepted = crypto::answer_prekey_bundle(*bundle, kNow + 3600);
  ASSERT_TRUE(accepted);
  const crypto::SecretBytes acceptance = build_friend_acceptance(*b_to_a, n, accepted->response);
  EXPECT_EQ(acceptance[0], kFriendAcceptance);
  EXPECT_EQ(acceptance[1], 0);  // the requester

  auto completed =
      complete_friend_acceptance(*a_to_b, account("a"), n, packet_of(acceptance), ContactTable{});
  ASSERT_TRUE(completed);
  const crypto::PairingHandshake& inviter = completed->handshake;
  const crypto::PairingHandshake& invitee = accepted->handshake;
  EXPECT_EQ(inviter.safety_number, invitee.safety_number);
  EXPECT_EQ(inviter.peer_ik_ed, invitee.own_ik_ed);
  EXPECT_TRUE(inviter.drop_secret == invitee.drop_secret);
  // The requester is the responder and the peer who answered the bundle is the initiator, so B
  // opens its channel as initiator and A as responder below.
  EXPECT_FALSE(inviter.initiator);
  EXPECT_TRUE(invitee.initiator);

  Channel b_channel = open_channel_as_initiator(
      crypto::X3dhSecret(invitee.x3dh_secret), crypto::PeerRatchetKey(invitee.ratchet_key),
      invitee.drop_secret, crypto::OwnIdentityKey(invitee.own_ik_ed),
      crypto::PeerIdentityKey(invitee.peer_ik_ed));
  Channel a_channel = open_channel_as_responder(
      crypto::X3dhSecret(inviter.x3dh_secret), crypto::OwnRatchetSecret(inviter.ratchet_key),
      inviter.drop_secret, crypto::OwnIdentityKey(inviter.own_ik_ed),
      crypto::PeerIdentityKey(inviter.peer_ik_ed));
  // The initiator sends first; the delivered frame's first byte is text_frame's tag, 0.
  const auto record = channel_send(b_channel, text_frame("merhaba"));
  ASSERT_TRUE(record);
  const auto frame = channel_receive(a_channel, 0, record->blob);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->view()[0], 0);

  // The same acceptance processed again: the derived secrets are fresh
  // each time, so only the contact list can tell; with the new contact in
  // it, the second completion is refused.
  ContactTable contacts{};
  // An unrelated contact in the table must not block the completion.
  Contact someone;
  someone.identity_key = crypto::sha256(as_bytes("someone"));
  ASSERT_TRUE(insert_contact(contacts, std::move(someone)));
  EXPECT_TRUE(
      complete_friend_acceptance(*a_to_b, account("a"), n, packet_of(acceptance), contacts));
  // A contact carrying the peer's identity and DH keys makes the same acceptance fail with
  // AlreadyContact.
  Contact added;
  added.identity_key = inviter.peer_ik_ed;
  added.dh_key = inviter.peer_ik_x;
  ASSERT_TRUE(insert_contact(contacts, std::move(added)));
  EXPECT_EQ(
      complete_friend_acceptance(*a_to_b, account("a"), n, packet_of(acceptance), contacts).error(),
      FriendFailure{FriendError::AlreadyContact});
}

// Each failure to read gives the same Unreadable error: another member's pairing, the wrong
// request id, one flipped byte, or a packet cut to 39 bytes.
TEST(FriendRequest, RecordsOnlyTheirPairCanRead) {
  Members g;
  const auto a_to_b = friend_pair(g.s[0], 1);
  const auto b_to_a = friend_pair(g.s[1], 0);
  const auto c_to_a = friend_pair(g.s[2], 0);
  const auto a_to_c = friend_pair(g.s[0], 2);
  const crypto::SecretBytes request = build_friend_request(*a_to_b, account("a"), 77, kNow);
  const ByteView packet = packet_of(request);

  const FriendFailure unreadable{FriendError::Unreadable};
  EXPECT_EQ(open_friend_request(*c_to_a, 77, packet).error(), unreadable);  // another member
  EXPECT_EQ(open_friend_request(*b_to_a, 78, packet).error(), unreadable);  // another request
  Bytes changed(packet.begin(), packet.end());
  changed[40] ^= 1;
  EXPECT_EQ(open_friend_request(*b_to_a, 77, changed).error(), unreadable);
  EXPECT_EQ(open_friend_request(*b_to_a, 77, ByteView(changed).first(39)).error(), unreadable);
  // Sealed right but holding no bundle.
  const auto req_key = derive_friend_key(b_to_a->pair_key, b_to_a->group_id, 77, as_bytes("req"));
  // Associated data is the addressed member's index, 1 for B, matching request[1].
  const std::array<std::uint8_t, 1> ad_b{1};
  // The seal authenticates, but 100 bytes of ones hold no bundle, so the error is Malformed rather
  // than Unreadable.
  EXPECT_EQ(
      open_friend_request(*b_to_a, 77, crypto::small_seal(req_key, ad_b, Bytes(100, 1))).error(),
      FriendFailure{FriendError::Malformed});

  // B answers A's request 77 ...
  auto accepted = crypto::answer_prekey_bundle(*open_friend_request(*b_to_a, 77, packet), kNow);
  ASSERT_TRUE(accepted);
  const crypto::SecretBytes acceptance = build_friend_acceptance(*b_to_a, 77, accepted->response);
  const ByteView ack = packet_of(acceptance);
  // ... which opens for A only, and only as the answer to 77.
  EXPECT_EQ(complete_friend_acceptance(*a_to_c, account("a"), 77, ack, ContactTable{}).error(),
            unreadable);
  // The right pairing with the wrong request id cannot open it.
  EXPECT_EQ(complete_friend_acceptance(*a_to_b, account("a"), 76, ack, ContactTable{}).error(),
            unreadable);
  // B's own pairing cannot open the acceptance B sealed for A.
  EXPECT_EQ(complete_friend_acceptance(*b_to_a, account("b"), 77, ack, ContactTable{}).error(),
            unreadable);
  // Another account (A's secret is what recreates the request's keys).
  EXPECT_EQ(complete_friend_acceptance(*a_to_b, account("x"), 77, ack, ContactTable{}).error(),
            FriendFailure{FriendError::NotThisRequest});

  // An acceptance sealed under request 78's key that carries the answer to
  // 77: it opens, but does not answer 78.
  const auto ack78 = derive_friend_key(b_to_a->pair_key, b_to_a->group_id, 78, as_bytes("ack"));
  // Associated data 0, the requester's index, as build_friend_acceptance writes for A.
  const std::array<std::uint8_t, 1> ad_a{0};
  const Bytes moved =
      crypto::small_seal(ack78, ad_a, crypto::encode_invite_response(accepted->response));
  EXPECT_EQ(complete_friend_acceptance(*a_to_b, account("a"), 78, moved, ContactTable{}).error(),
            FriendFailure{FriendError::NotThisRequest});
  // Opened bytes that are no invite response.
  const auto ack77 = derive_friend_key(b_to_a->pair_key, b_to_a->group_id, 77, as_bytes("ack"));
  Bytes short_response = crypto::encode_invite_response(accepted->response);
  // Cut to 129 bytes, the opened bytes no longer decode as an invite response.
  short_response.resize(129);
  EXPECT_EQ(
      complete_friend_acceptance(*a_to_b, account("a"), 77,
                                 crypto::small_seal(ack77, ad_a, short_response), ContactTable{})
          .error(),
      FriendFailure{FriendError::Malformed});
  // None of the refused attempts keep the genuine acceptance from completing afterwards.
  EXPECT_TRUE(complete_friend_acceptance(*a_to_b, account("a"), 77, ack, ContactTable{}));
}

}  // namespace
}  // namespace qv::core
