// A whole pairing at the level of the crypto layer: the inviter's invite
// and sealed bundle, the link, the invitee's answer sealed into an answer
// slot, the inviter's completion, and both ratchets talking afterwards,
// stored and restored in between.
#include <gtest/gtest.h>

#include "crypto/invite.hpp"
#include "crypto/invite_response.hpp"
#include "crypto/ratchet.hpp"
#include "crypto/sealing.hpp"

namespace qv::crypto {
namespace {

constexpr std::uint64_t kNow = 1'750'000'000;

Bytes pair_id(const PairingHandshake& h) {
  const bool own_first = h.own_ik_ed <= h.peer_ik_ed;
  ByteWriter w;
  w.bytes(own_first ? h.own_ik_ed : h.peer_ik_ed).bytes(own_first ? h.peer_ik_ed : h.own_ik_ed);
  return w.take();
}

std::string text(const SecretBytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

void talk(RatchetState& from, const Bytes& from_ad, RatchetState& to, const Bytes& to_ad,
          const std::string& msg) {
  auto m = ratchet_encrypt(from, from_ad, as_bytes(msg));
  ASSERT_TRUE(m) << msg;
  auto got = ratchet_decrypt(to, to_ad, m->header, m->ciphertext);
  ASSERT_TRUE(got) << msg << ": error " << static_cast<int>(got.error());
  EXPECT_EQ(text(*got), msg);
}

RatchetState restored(const RatchetState& s) {
  auto back = decode_ratchet_state(encode_ratchet_state(s));
  EXPECT_TRUE(back);
  return back ? std::move(*back) : RatchetState{};
}

TEST(Pairing, InviteAnswerCompleteAndTalk) {
  // Inviter: a fresh invite, its bundle sealed into the bundle slot, a link.
  InviteSecrets invite = new_invite_secrets();
  const PrekeyBundle bundle = build_prekey_bundle(invite, expiry_minutes(kNow + 180));
  const InviteSlot bundle_slot = invite_bundle_leaf(invite.s);
  const auto bundle_blob =
      seal_replica(bundle_slot.seal_key, bundle_slot.slot, 0, encode_prekey_bundle(bundle));
  ASSERT_TRUE(bundle_blob);
  const std::string link = invite_link_of(invite);

  // Invitee: from the link alone, the bundle's slot and key; open, decode,
  // answer, and seal the answer into answer slot 0.
  const auto s = parse_invite_link(link);
  ASSERT_TRUE(s);
  const InviteSlot found = invite_bundle_leaf(*s);
  ASSERT_EQ(found.slot, bundle_slot.slot);
  const auto bundle_bytes = open_replica(found.seal_key, found.slot, 0, *bundle_blob);
  ASSERT_TRUE(bundle_bytes);
  const auto received_bundle = decode_prekey_bundle(*bundle_bytes);
  ASSERT_TRUE(received_bundle);
  auto accepted = answer_prekey_bundle(*received_bundle, kNow + 60);
  ASSERT_TRUE(accepted);
  const InviteSlot answer_slot = invite_response_leaf(*s, 0);
  const auto answer_blob = seal_replica(answer_slot.seal_key, answer_slot.slot, 0,
                                        encode_invite_response(accepted->response));
  ASSERT_TRUE(answer_blob);

  // Inviter: open the answer slot, check, show the number, complete.
  const InviteSlot mine = invite_response_leaf(invite.s, 0);
  const auto answer_bytes = open_replica(mine.seal_key, mine.slot, 0, *answer_blob);
  ASSERT_TRUE(answer_bytes);
  const auto response = decode_invite_response(*answer_bytes);
  ASSERT_TRUE(response);
  ASSERT_TRUE(invite_response_valid(invite, *response));
  const std::string pending = pending_response_safety_number(invite, *response);
  auto completed = complete_invite(invite, *response);
  ASSERT_TRUE(completed);
  EXPECT_EQ(complete_invite(invite, *response).error(), InviteError::AlreadyCompleted);

  const PairingHandshake& invitee = accepted->handshake;
  const PairingHandshake& inviter = completed->handshake;
  EXPECT_EQ(invitee.safety_number, inviter.safety_number);
  EXPECT_EQ(pending, inviter.safety_number);
  EXPECT_TRUE(invitee.drop_secret == inviter.drop_secret);
  EXPECT_TRUE(invitee.x3dh_secret == inviter.x3dh_secret);
  ASSERT_TRUE(invitee.initiator && !inviter.initiator);
  const Bytes id = pair_id(invitee);
  ASSERT_EQ(id, pair_id(inviter));

  // Both ratchets from the handshakes; the inviter must hear first.
  RatchetState a =
      ratchet_init_initiator(X3dhSecret(invitee.x3dh_secret), PeerRatchetKey(invitee.ratchet_key));
  RatchetState b = ratchet_init_responder(X3dhSecret(inviter.x3dh_secret),
                                          OwnRatchetSecret(inviter.ratchet_key));
  EXPECT_EQ(ratchet_encrypt(b, id, as_bytes("x")).error(), RatchetError::NoSendingChain);
  talk(a, id, b, id, "merhaba");
  talk(b, id, a, id, "hoş geldin");
  talk(b, id, a, id, "nasılsın?");
  talk(a, id, b, id, "iyiyim");

  // Stored and read back, as the channel checkpoint does; then on.
  a = restored(a);
  b = restored(b);
  talk(a, id, b, id, "kayıttan sonra");
  talk(b, id, a, id, "sonra da");
  b = restored(b);
  talk(a, id, b, id, "bir daha");
  talk(a, id, b, id, "ve bir daha");
  talk(b, id, a, id, "tamam");

  // Another pair's associated data does not open these messages.
  Bytes other = id;
  other[0] ^= 1;
  auto m = ratchet_encrypt(a, id, as_bytes("yalnız bize"));
  ASSERT_TRUE(m);
  EXPECT_EQ(ratchet_decrypt(b, other, m->header, m->ciphertext).error(), RatchetError::Crypto);
  EXPECT_TRUE(ratchet_decrypt(b, id, m->header, m->ciphertext));
}

}  // namespace
}  // namespace qv::crypto
