#include "crypto/invite_response.hpp"

#include <gtest/gtest.h>

#include "crypto/aead.hpp"
#include "crypto/hash.hpp"
#include "crypto/wauth.hpp"
#include "crypto/x25519.hpp"

namespace qv::crypto {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

struct Invite {
  InviteSecrets secrets = new_invite_secrets();
  PrekeyBundle bundle = build_prekey_bundle(secrets, expiry_minutes(kNow + 900));
};

AcceptedInvite answer(const PrekeyBundle& b) {
  auto a = answer_prekey_bundle(b, kNow);
  if (!a) ADD_FAILURE() << "answer failed: " << static_cast<int>(a.error());
  return a ? std::move(*a) : AcceptedInvite{};
}

// The answer's body opened with the invitee's X3DH secret, to build answers
// that answer_prekey_bundle never writes.
SecretBytes open_body(const AcceptedInvite& a) {
  const InviteBodyKeys k = invite_response_body_keys(a.handshake.x3dh_secret);
  auto body = aead_open(k.key, k.nonce, a.response.sealed_body, invite_response_header(a.response));
  EXPECT_TRUE(body);
  return body ? std::move(*body) : SecretBytes{};
}

void reseal(InviteResponse& r, const Secret<32>& x3dh, ByteView body) {
  const InviteBodyKeys k = invite_response_body_keys(x3dh);
  r.sealed_body = aead_seal(k.key, k.nonce, body, invite_response_header(r));
}

TEST(InviteResponse, AnswerAndCompletionAgreeOnEverySharedValue) {
  Invite inv;
  const AcceptedInvite a = answer(inv.bundle);
  const Bytes wire = encode_invite_response(a.response);
  ASSERT_EQ(wire.size(), kInviteResponseSize);
  EXPECT_EQ(wire[0], 0x11);
  EXPECT_EQ(wire[97], 1);  // flags
  const auto decoded = decode_invite_response(wire);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, a.response);

  EXPECT_EQ(pending_response_safety_number(inv.secrets, *decoded), a.handshake.safety_number);
  EXPECT_TRUE(invite_response_valid(inv.secrets, *decoded));
  auto c = complete_invite(inv.secrets, *decoded);
  ASSERT_TRUE(c);
  const PairingHandshake &e = a.handshake, &r = c->handshake;

  EXPECT_EQ(e.safety_number, r.safety_number);
  EXPECT_EQ(e.safety_number.size(), 59u);
  EXPECT_TRUE(e.x3dh_secret == r.x3dh_secret);
  EXPECT_TRUE(e.drop_secret == r.drop_secret);
  EXPECT_FALSE(e.drop_secret == e.x3dh_secret);
  EXPECT_EQ(e.peer_ik_ed, r.own_ik_ed);
  EXPECT_EQ(r.peer_ik_ed, e.own_ik_ed);
  EXPECT_EQ(e.peer_ik_x, inv.bundle.ik_x);
  EXPECT_EQ(r.peer_ik_x, a.response.ik_x);
  // The invitee's first remote ratchet key is the public key of the
  // inviter's first ratchet secret.
  EXPECT_EQ(to_hex(e.ratchet_key), to_hex(x25519_public(r.ratchet_key)));
  // Each side's write public key is the one the other stores for it.
  EXPECT_EQ(e.peer_write_key, wauth_public_key(wauth_key_from_seed(r.own_write_seed)));
  EXPECT_EQ(r.peer_write_key, wauth_public_key(wauth_key_from_seed(e.own_write_seed)));
  EXPECT_TRUE(e.initiator);
  EXPECT_FALSE(r.initiator);

  // Used: the one-time prekey secret is gone and nothing completes again.
  EXPECT_FALSE(inv.secrets.fresh());
  EXPECT_TRUE(inv.secrets.opk == Secret<32>{});
  EXPECT_EQ(complete_invite(inv.secrets, *decoded).error(), InviteError::AlreadyCompleted);
  EXPECT_EQ(complete_invite(inv.secrets, answer(inv.bundle).response).error(),
            InviteError::AlreadyCompleted);
  EXPECT_FALSE(invite_response_valid(inv.secrets, *decoded));
}

TEST(InviteResponse, EveryAnswerHasNewIdentityKeys) {
  Invite inv;
  const AcceptedInvite a = answer(inv.bundle), b = answer(inv.bundle);
  EXPECT_NE(a.response.ik_ed, b.response.ik_ed);
  EXPECT_NE(a.response.ik_x, b.response.ik_x);
  EXPECT_NE(a.response.ephemeral, b.response.ephemeral);
  EXPECT_NE(a.response.write_key, b.response.write_key);
  EXPECT_FALSE(a.handshake.x3dh_secret == b.handshake.x3dh_secret);
  EXPECT_NE(a.handshake.safety_number, b.handshake.safety_number);
}

// Every byte of the answer changed in turn: the tag makes it unreadable,
// any other header byte or body byte makes it fail confirmation, and the
// invite stays fresh so the genuine answer still completes afterwards.
TEST(InviteResponse, AnyChangedByteIsRefusedAndLeavesTheInviteFresh) {
  Invite inv;
  const AcceptedInvite a = answer(inv.bundle);
  const Bytes wire = encode_invite_response(a.response);
  for (std::size_t i = 0; i < wire.size(); ++i) {
    for (std::uint8_t flip : {0x01, 0x80}) {
      Bytes bad = wire;
      bad[i] ^= flip;
      const auto decoded = decode_invite_response(bad);
      if (i == 0) {
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), InviteError::Malformed);
        continue;
      }
      ASSERT_TRUE(decoded) << i;
      const auto c = complete_invite(inv.secrets, *decoded);
      ASSERT_FALSE(c) << "byte " << i;
      EXPECT_EQ(c.error(), InviteError::ConfirmFailed) << "byte " << i;
      EXPECT_FALSE(invite_response_valid(inv.secrets, *decoded));
      ASSERT_TRUE(inv.secrets.fresh()) << "byte " << i;
    }
  }
  EXPECT_TRUE(invite_response_valid(inv.secrets, a.response));
  EXPECT_TRUE(complete_invite(inv.secrets, a.response));
}

TEST(InviteResponse, FlagsAreCarriedNotInterpreted) {
  Invite inv;
  const AcceptedInvite a = answer(inv.bundle);
  const SecretBytes body = open_body(a);
  for (std::uint8_t flags : {0, 2, 0xFF}) {
    InviteResponse r = a.response;
    r.flags = flags;
    reseal(r, a.handshake.x3dh_secret, body);
    const auto decoded = decode_invite_response(encode_invite_response(r));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->flags, flags);
    EXPECT_TRUE(open_invite_response(inv.secrets, *decoded)) << int(flags);
  }
}

TEST(InviteResponse, ProofMustNameBothIdentityKeys) {
  Invite inv;
  const AcceptedInvite a = answer(inv.bundle);
  const SecretBytes body = open_body(a);

  // The header names another Ed25519 key than the one that signed.
  InviteResponse other_key = a.response;
  other_key.ik_ed = ed25519_public_key(Secret<32>::random());
  reseal(other_key, a.handshake.x3dh_secret, body);
  EXPECT_EQ(open_invite_response(inv.secrets, other_key).error(), InviteError::ConfirmFailed);

  // A key that is not a point at all.
  InviteResponse no_point = a.response;
  no_point.ik_ed = Array<32>{2};
  reseal(no_point, a.handshake.x3dh_secret, body);
  EXPECT_EQ(open_invite_response(inv.secrets, no_point).error(), InviteError::ConfirmFailed);

  // The body is not the confirm text followed by a proof.
  for (std::size_t len : {90u, 91u, 92u}) {
    SecretBytes wrong(len);
    std::copy_n(body.data(), std::min<std::size_t>(len, 91), wrong.data());
    if (len == 91) wrong[3] ^= 1;  // the confirm text changed
    InviteResponse r = a.response;
    reseal(r, a.handshake.x3dh_secret, wrong);
    EXPECT_EQ(open_invite_response(inv.secrets, r).error(), InviteError::ConfirmFailed) << len;
  }

  // An answer to another invite's bundle with the same X25519 keys but a
  // different Ed25519 identity: the body opens, the proof names the wrong
  // inviter.
  InviteSecrets twin;
  twin.s = inv.secrets.s.clone();
  twin.ik_ed = Secret<32>::random();
  twin.ik_x = inv.secrets.ik_x.clone();
  twin.spk = inv.secrets.spk.clone();
  twin.opk = inv.secrets.opk.clone();
  twin.wauth = inv.secrets.wauth.clone();
  const AcceptedInvite to_twin = answer(build_prekey_bundle(twin, 0));
  EXPECT_EQ(complete_invite(inv.secrets, to_twin.response).error(), InviteError::ConfirmFailed);
  EXPECT_TRUE(inv.secrets.fresh());
  // And an answer to an unrelated invite does not open at all.
  const Invite unrelated;
  EXPECT_EQ(complete_invite(inv.secrets, answer(unrelated.bundle).response).error(),
            InviteError::ConfirmFailed);
  EXPECT_TRUE(complete_invite(inv.secrets, a.response));
}

TEST(InviteResponse, ShortWrongTagAndBodylessAnswers) {
  Invite inv;
  const Bytes wire = encode_invite_response(answer(inv.bundle).response);
  EXPECT_EQ(decode_invite_response(ByteView(wire).first(129)).error(), InviteError::Malformed);
  EXPECT_EQ(decode_invite_response(Bytes{}).error(), InviteError::Malformed);
  Bytes tag12 = wire;
  tag12[0] = 0x12;
  EXPECT_EQ(decode_invite_response(tag12).error(), InviteError::Malformed);

  const auto bodyless = decode_invite_response(ByteView(wire).first(130));
  ASSERT_TRUE(bodyless);
  EXPECT_TRUE(bodyless->sealed_body.empty());
  EXPECT_EQ(complete_invite(inv.secrets, *bodyless).error(), InviteError::ConfirmFailed);
  EXPECT_TRUE(inv.secrets.fresh());
}

TEST(InviteResponse, SmallOrderKeysAreMalformedOnBothSides) {
  Invite inv;
  const AcceptedInvite a = answer(inv.bundle);
  for (const Array<32>& bad : {Array<32>{}, Array<32>{1}}) {
    InviteResponse r = a.response;
    r.ephemeral = bad;
    EXPECT_EQ(complete_invite(inv.secrets, r).error(), InviteError::Malformed);
    r = a.response;
    r.ik_x = bad;
    EXPECT_EQ(complete_invite(inv.secrets, r).error(), InviteError::Malformed);
    EXPECT_TRUE(inv.secrets.fresh());

    // A bundle, properly signed, that carries a key of small order.
    PrekeyBundle b = inv.bundle;
    b.spk = bad;
    b.signature = ed25519_sign(inv.secrets.ik_ed, prekey_bundle_signed_message(b));
    ASSERT_TRUE(verify_prekey_bundle(b));
    EXPECT_EQ(answer_prekey_bundle(b, kNow).error(), InviteError::Malformed);
  }
}

TEST(InviteResponse, ExpiryAndSignatureAreCheckedBeforeAnswering) {
  Invite inv;
  const std::uint32_t e = 28'333'350;
  PrekeyBundle b = build_prekey_bundle(inv.secrets, e);
  EXPECT_TRUE(answer_prekey_bundle(b, 60ull * e + 59));
  EXPECT_EQ(answer_prekey_bundle(b, 60ull * (e + 1)).error(), InviteError::Expired);
  EXPECT_TRUE(answer_prekey_bundle(build_prekey_bundle(inv.secrets, 0), ~std::uint64_t{0}));

  // A bad signature is reported as such even when the bundle has expired.
  b.spk[0] ^= 1;
  EXPECT_EQ(answer_prekey_bundle(b, 60ull * (e + 1)).error(), InviteError::BadSignature);
  EXPECT_EQ(answer_prekey_bundle(b, kNow).error(), InviteError::BadSignature);
}

TEST(InviteResponse, PendingSafetyNumberNeedsNoOpenableBody) {
  Invite inv;
  const AcceptedInvite a = answer(inv.bundle);
  InviteResponse r = a.response;
  r.sealed_body.clear();
  EXPECT_EQ(pending_response_safety_number(inv.secrets, r), a.handshake.safety_number);
  r.ik_x[5] ^= 1;
  EXPECT_NE(pending_response_safety_number(inv.secrets, r), a.handshake.safety_number);
}

}  // namespace
}  // namespace qv::crypto
