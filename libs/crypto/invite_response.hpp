#pragma once
// Answers to invites and their acceptance.
//
// The invitee answers a bundle with new identity keys and an ephemeral key
// in the clear and a sealed body that proves it holds its Ed25519 identity
// key; the inviter opens the body, checks the proof and completes the
// invite. Both end with the same X3DH secret, drop secret and safety number,
// and a PairingHandshake from which the pair's channel is built.
//
// Wire form: 0x11 ‖ ik_ed ‖ ik_x ‖ ephemeral ‖ flags (1) ‖ write key ‖
// sealed body. The first 130 bytes are the header and, exactly as sent, the
// associated data of the body. The body is "vellmoran/v1/inv-confirm-ok" ‖
// Ed25519 signature of "vellmoran/v1/inv-acc-pop" ‖ inviter ik_ed ‖ invitee
// ik_ed ‖ invitee ik_x ‖ ephemeral, sealed under a key and nonce expanded
// from the X3DH secret.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "crypto/bytes.hpp"
#include "crypto/invite.hpp"
#include "crypto/secret.hpp"

namespace qv::crypto {

inline constexpr std::size_t kInviteResponseHeaderSize = 130;
inline constexpr std::size_t kInviteResponseBodySize = 91;
inline constexpr std::size_t kInviteResponseSize = kInviteResponseHeaderSize + 91 + 16;  // 237
inline constexpr std::size_t kAcceptanceMessageSize = 152;

struct InviteResponse {
  Array<32> ik_ed{};      // invitee's Ed25519 identity public key
  Array<32> ik_x{};       // invitee's X25519 identity public key
  Array<32> ephemeral{};  // invitee's ephemeral X25519 public key
  // Written as 1; carried and authenticated, and given no meaning here.
  std::uint8_t flags = 1;
  Array<32> write_key{};  // invitee's write public key
  Bytes sealed_body;      // 107 bytes as written; any length is read

  bool operator==(const InviteResponse&) const = default;
};

// What each side keeps of a finished invite.
struct PairingHandshake {
  std::string safety_number;
  Array<32> peer_ik_ed{};
  Array<32> peer_ik_x{};
  Secret<32> drop_secret;  // root of the pair's address chains
  Secret<32> x3dh_secret;
  Array<32> own_ik_ed{};
  // Invitee: the inviter's signed-prekey public key (its first remote
  // ratchet key). Inviter: its own signed-prekey secret (its first ratchet
  // secret).
  Secret<32> ratchet_key;
  Secret<32> own_write_seed;
  Array<32> peer_write_key{};
  bool initiator = false;  // true for the invitee
};

struct AcceptedInvite {
  InviteResponse response;  // to send
  PairingHandshake handshake;
};

struct CompletedInvite {
  PairingHandshake handshake;
};

// The 130-byte header of an answer, the associated data of its body.
Array<kInviteResponseHeaderSize> invite_response_header(const InviteResponse& response);
// The header followed by the sealed body.
Bytes encode_invite_response(const InviteResponse& response);
// Malformed for fewer than 130 bytes or a first byte other than 0x11; the
// rest (possibly nothing) is the sealed body.
std::expected<InviteResponse, InviteError> decode_invite_response(ByteView bytes);

// The invitee's answer at `now_unix_seconds`: BadSignature for a bundle
// that does not verify, then Expired when its expiry minute has passed (both
// before any random value is drawn), Malformed when the X3DH meets a key of
// small order. The invitee's identity and ephemeral secrets are wiped; its
// write seed goes into the handshake.
std::expected<AcceptedInvite, InviteError> answer_prekey_bundle(const PrekeyBundle& bundle,
                                                                std::uint64_t now_unix_seconds);

// The inviter's check of an answer: the X3DH secret, Malformed (small-order
// key) or ConfirmFailed (the body does not open under this header, is not
// the confirm text and a proof, or the proof does not verify under the
// answer's ik_ed). Changes nothing; the record's state is not consulted.
std::expected<Secret<32>, InviteError> open_invite_response(const InviteSecrets& secrets,
                                                            const InviteResponse& response);

// Completes a fresh invite with an answer that opens: the one-time prekey
// secret is wiped and the record marked used. AlreadyCompleted for a used
// record; any failure of open_invite_response is returned as it is and
// leaves the record fresh and untouched, so a later genuine answer can
// still complete it.
std::expected<CompletedInvite, InviteError> complete_invite(InviteSecrets& secrets,
                                                            const InviteResponse& response);

// True exactly when the record is fresh and the answer opens (the secret is
// wiped at once). Changes nothing.
bool invite_response_valid(const InviteSecrets& secrets, const InviteResponse& response);

// The safety number between the record's identity and the answer's, without
// opening the body: what the inviter shows while the request waits.
std::string pending_response_safety_number(const InviteSecrets& secrets,
                                           const InviteResponse& response);

struct InviteBodyKeys {
  Secret<32> key;    // HKDF-Expand(x3dh, "vellmoran/v1/inv-resp-body-key", 32)
  Secret<24> nonce;  // HKDF-Expand(x3dh, "vellmoran/v1/inv-resp-body-nonce" ‖ 0x00, 24)
};
InviteBodyKeys invite_response_body_keys(Key32 x3dh_secret);

// HKDF-Expand(x3dh, "vellmoran/v1/inv-drop-secret", 32).
Secret<32> invite_drop_secret(Key32 x3dh_secret);

// "vellmoran/v1/inv-acc-pop" ‖ inviter ik_ed ‖ invitee ik_ed ‖ invitee
// ik_x ‖ invitee ephemeral key.
Array<kAcceptanceMessageSize> acceptance_message(Key32 inviter_ik_ed, Key32 ik_ed, Key32 ik_x,
                                                 Key32 ephemeral);

namespace detail {
// answer_prekey_bundle with the invitee's four random values given.
std::expected<AcceptedInvite, InviteError> answer_prekey_bundle_with(
    const PrekeyBundle& bundle, std::uint64_t now_unix_seconds, Key32 ik_ed_seed, Key32 ik_x_secret,
    Key32 ephemeral_secret, Key32 write_seed);
}  // namespace detail

}  // namespace qv::crypto
