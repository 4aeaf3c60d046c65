/*
 * Builds the invitee's answer to a prekey bundle and turns an answer into a PairingHandshake on
 * each side. answer_prekey_bundle verifies and dates the bundle first. answer_checked then runs
 * the initiating X3DH, signs an acceptance message with the new Ed25519 identity, and seals the
 * confirm text and that signature under keys expanded from the X3DH secret, with the encoded
 * header as associated data. On the inviter's side, open_invite_response repeats the X3DH, opens
 * the body against the same header and verifies the signature. complete_invite runs that check
 * once on a fresh record and only then consumes the one-time prekey. Both sides pass
 * inviter-then-invitee party blocks to safety_number, so they show the same number.
 */
#include "crypto/invite_response.hpp"

#include <algorithm>

#include "crypto/aead.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "crypto/safety.hpp"
#include "crypto/wauth.hpp"
#include "crypto/x25519.hpp"
#include "crypto/x3dh.hpp"

namespace qv::crypto {
namespace {

// The body is exactly the confirm text followed by one signature. The size check and fixed-offset
// subspan in open_invite_response depend on this equality.
static_assert(label::kInvConfirmOk.size() + kEd25519SignatureSize == kInviteResponseBodySize);

// A 64-byte block of the Ed25519 key followed by the X25519 key, used as one side's input to
// safety_number.
Array<64> party(Key32 ik_ed, Key32 ik_x) {
  Array<64> p;
  ByteWriter(p).bytes(ik_ed).bytes(ik_x);
  return p;
}

// The answer to a bundle that has been verified and is not expired.
std::expected<AcceptedInvite, InviteError> answer_checked(const PrekeyBundle& bundle,
                                                          Key32 ik_ed_seed, Key32 ik_x_secret,
                                                          Key32 ephemeral_secret,
                                                          Key32 write_seed) {
  // An empty result returns Malformed before any field of the answer is filled.
  std::optional<Secret<32>> x3dh =
      x3dh_initiate(ik_x_secret, ephemeral_secret, bundle.ik_x, bundle.spk, Key32(bundle.opk));
  if (!x3dh) return std::unexpected(InviteError::Malformed);

  AcceptedInvite a;
  InviteResponse& r = a.response;
  r.ik_ed = ed25519_public_key(ik_ed_seed);
  r.ik_x = x25519_public(ik_x_secret);
  r.ephemeral = x25519_public(ephemeral_secret);
  r.flags = 1;
  r.write_key = wauth_public_key(wauth_key_from_seed(write_seed));

  Secret<kInviteResponseBodySize> body;
  const Ed25519Signature proof =
      ed25519_sign(ik_ed_seed, acceptance_message(bundle.ik_ed, r.ik_ed, r.ik_x, r.ephemeral));
  ByteWriter(body.span()).str(label::kInvConfirmOk).bytes(proof);
  const InviteBodyKeys keys = invite_response_body_keys(*x3dh);
  // The header is the associated data, so every header field, flags included, must be final before
  // this seal. A later change to any of them makes the body fail to open.
  r.sealed_body = aead_seal(keys.key, keys.nonce, body, invite_response_header(r));

  PairingHandshake& h = a.handshake;
  // Inviter first, invitee second. complete_invite uses the same order, so both sides compute an
  // equal number.
  h.safety_number = safety_number(party(bundle.ik_ed, bundle.ik_x), party(r.ik_ed, r.ik_x));
  h.peer_ik_ed = bundle.ik_ed;
  h.peer_ik_x = bundle.ik_x;
  // Derived while *x3dh still holds the secret, before the next line moves it into the handshake.
  h.drop_secret = invite_drop_secret(*x3dh);
  h.x3dh_secret = std::move(*x3dh);
  h.own_ik_ed = r.ik_ed;
  // The invitee keeps the inviter's public signed prekey here. The inviter keeps the matching
  // secret.
  h.ratchet_key = Secret<32>(bundle.spk);
  h.own_write_seed = Secret<32>(write_seed);
  h.peer_write_key = bundle.wauth;
  h.initiator = true;
  return a;
}

std::expected<void, InviteError> check_bundle(const PrekeyBundle& bundle,
                                              std::uint64_t now_unix_seconds) {
  // Verification runs before the expiry check, so a forged bundle reports BadSignature even after
  // it has expired.
  if (auto ok = verify_prekey_bundle(bundle); !ok) return ok;
  if (invite_expired(bundle.expiry, now_unix_seconds)) {
    return std::unexpected(InviteError::Expired);
  }
  return {};
}

}  // namespace

Array<kAcceptanceMessageSize> acceptance_message(Key32 inviter_ik_ed, Key32 ik_ed, Key32 ik_x,
                                                 Key32 ephemeral) {
  Array<kAcceptanceMessageSize> m;
  // 24-byte label plus four 32-byte keys gives 152 bytes.
  ByteWriter(m)
      .str(label::kInvAccPop)
      .bytes(inviter_ik_ed)
      .bytes(ik_ed)
      .bytes(ik_x)
      .bytes(ephemeral);
  return m;
}

InviteBodyKeys invite_response_body_keys(Key32 x3dh_secret) {
  Array<33> nonce_info;
  // The label plus one zero byte fills all 33 bytes.
  ByteWriter(nonce_info).str(label::kInvRespBodyNonce).u8(0);
  // One secret gives both outputs, separated only by their info strings.
  return InviteBodyKeys{hkdf_expand_key<32>(x3dh_secret, as_bytes(label::kInvRespBodyKey)),
                        hkdf_expand_key<24>(x3dh_secret, nonce_info)};
}

Secret<32> invite_drop_secret(Key32 x3dh_secret) {
  return hkdf_expand_key<32>(x3dh_secret, as_bytes(label::kInvDropSecret));
}

Array<kInviteResponseHeaderSize> invite_response_header(const InviteResponse& r) {
  Array<kInviteResponseHeaderSize> h;
  // 1 + 32 + 32 + 32 + 1 + 32 = 130 bytes.
  ByteWriter(h)
      .u8(kInviteTag)
      .bytes(r.ik_ed)
      .bytes(r.ik_x)
      .bytes(r.ephemeral)
      .u8(r.flags)
      .bytes(r.write_key);
  return h;
}

Bytes encode_invite_response(const InviteResponse& r) {
  ByteWriter w;
  w.bytes(invite_response_header(r)).bytes(r.sealed_body);
  return w.take();
}

std::expected<InviteResponse, InviteError> decode_invite_response(ByteView bytes) {
  // A 130-byte minimum guarantees every fixed header read below is in range.
  if (bytes.size() < kInviteResponseHeaderSize || bytes[0] != kInviteTag) {
    return std::unexpected(InviteError::Malformed);
  }
  ByteReader r(bytes);
  r.skip(1);
  InviteResponse out;
  out.ik_ed = r.array<32>();
  out.ik_x = r.array<32>();
  out.ephemeral = r.array<32>();
  out.flags = r.u8();
  out.write_key = r.array<32>();
  // May be empty. Body length is not checked here; a wrong length fails later in aead_open or the
  // size check.
  const ByteView body = r.rest();
  out.sealed_body.assign(body.begin(), body.end());
  if (!r.ok()) return std::unexpected(InviteError::Malformed);
  return out;
}

std::expected<AcceptedInvite, InviteError> answer_prekey_bundle(const PrekeyBundle& bundle,
                                                                std::uint64_t now_unix_seconds) {
  if (auto ok = check_bundle(bundle, now_unix_seconds); !ok) return std::unexpected(ok.error());
  // Random values are drawn only after the bundle has passed check_bundle.
  const Secret<32> ik_ed = Secret<32>::random(), ik_x = Secret<32>::random(),
                   ephemeral = Secret<32>::random(), write_seed = Secret<32>::random();
  return answer_checked(bundle, ik_ed, ik_x, ephemeral, write_seed);
}

std::expected<Secret<32>, InviteError> open_invite_response(const InviteSecrets& secrets,
                                                            const InviteResponse& response) {
  std::optional<Secret<32>> x3dh = x3dh_respond(secrets.ik_x, secrets.spk, Key32(secrets.opk),
                                                response.ik_x, response.ephemeral);
  if (!x3dh) return std::unexpected(InviteError::Malformed);

  const InviteBodyKeys keys = invite_response_body_keys(*x3dh);
  const std::optional<SecretBytes> body =
      aead_open(keys.key, keys.nonce, response.sealed_body, invite_response_header(response));
  // Length and prefix are checked before the subspan below, which reads the 64 bytes right after
  // the confirm text.
  if (!body || body->size() != kInviteResponseBodySize ||
      !std::equal(label::kInvConfirmOk.begin(), label::kInvConfirmOk.end(), body->data())) {
    return std::unexpected(InviteError::ConfirmFailed);
  }
  const View<kEd25519SignatureSize> proof =
      body->view().subspan<label::kInvConfirmOk.size(), kEd25519SignatureSize>();
  const Array<kAcceptanceMessageSize> message = acceptance_message(
      ed25519_public_key(secrets.ik_ed), response.ik_ed, response.ik_x, response.ephemeral);
  if (!ed25519_verify(response.ik_ed, proof, message)) {
    return std::unexpected(InviteError::ConfirmFailed);
  }
  return std::move(*x3dh);
}

std::expected<CompletedInvite, InviteError> complete_invite(InviteSecrets& secrets,
                                                            const InviteResponse& response) {
  // The record is touched only after a successful open. Any earlier return leaves it fresh, so a
  // genuine answer can still complete it.
  if (!secrets.fresh()) return std::unexpected(InviteError::AlreadyCompleted);
  std::expected<Secret<32>, InviteError> x3dh = open_invite_response(secrets, response);
  if (!x3dh) return std::unexpected(x3dh.error());
  // Wiping the one-time prekey secret and setting state to 1 make later calls return
  // AlreadyCompleted.
  secrets.opk.wipe();
  secrets.state = 1;

  CompletedInvite c;
  PairingHandshake& h = c.handshake;
  h.own_ik_ed = ed25519_public_key(secrets.ik_ed);
  // Inviter first, matching the order used in answer_checked.
  h.safety_number = safety_number(party(h.own_ik_ed, x25519_public(secrets.ik_x)),
                                  party(response.ik_ed, response.ik_x));
  h.peer_ik_ed = response.ik_ed;
  h.peer_ik_x = response.ik_x;
  h.drop_secret = invite_drop_secret(*x3dh);
  h.x3dh_secret = std::move(*x3dh);
  // A clone, so the record keeps its own signed-prekey secret.
  h.ratchet_key = secrets.spk.clone();
  h.own_write_seed = secrets.wauth.clone();
  h.peer_write_key = response.write_key;
  h.initiator = false;
  return c;
}

bool invite_response_valid(const InviteSecrets& secrets, const InviteResponse& response) {
  // Short-circuits, so no X3DH runs on a used record.
  return secrets.fresh() && open_invite_response(secrets, response).has_value();
}

std::string pending_response_safety_number(const InviteSecrets& secrets,
                                           const InviteResponse& response) {
  // Uses only public keys from the header, so it works while the body is unopened or empty.
  return safety_number(party(ed25519_public_key(secrets.ik_ed), x25519_public(secrets.ik_x)),
                       party(response.ik_ed, response.ik_x));
}

namespace detail {

std::expected<AcceptedInvite, InviteError> answer_prekey_bundle_with(
    const PrekeyBundle& bundle, std::uint64_t now_unix_seconds, Key32 ik_ed_seed, Key32 ik_x_secret,
    Key32 ephemeral_secret, Key32 write_seed) {
  // The same checks as answer_prekey_bundle, but the four secrets come from the caller instead of
  // the random generator.
  if (auto ok = check_bundle(bundle, now_unix_seconds); !ok) return std::unexpected(ok.error());
  return answer_checked(bundle, ik_ed_seed, ik_x_secret, ephemeral_secret, write_seed);
}

}  // namespace detail
}  // namespace qv::crypto
