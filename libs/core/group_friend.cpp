/*
 * Builds and opens the two sealed records of a group friend request, each framed by friend_frame,
 * and completes the acceptance. friend_pair copies the pairwise secret, indices and peer roster
 * key out of the session. The requester seals a prekey bundle under the "req" key, and the peer
 * opens it. The peer answers with an invite response sealed under the "ack" key. The requester
 * then re-derives the same inviter secrets from its account secret and the echoed request id to
 * finish the invite.
 */
#include "core/group_friend.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "core/frame.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "crypto/sealing.hpp"

namespace qv::core {

using crypto::ByteView;
using crypto::Key32;
using crypto::Secret;

namespace {

// The invite field keeps its default, so it is only meaningful when the caller sets
// FriendError::Invite itself.
std::unexpected<FriendFailure> fail(FriendError error) {
  return std::unexpected(FriendFailure{error});
}

// Request and acceptance keys differ only by label, so a request packet never opens as an
// acceptance.
Secret<32> request_key(const FriendPair& pair, std::uint64_t request_id) {
  return derive_friend_key(pair.pair_key, pair.group_id, request_id,
                           crypto::as_bytes(kFriendRequestLabel));
}

Secret<32> accept_key(const FriendPair& pair, std::uint64_t request_id) {
  return derive_friend_key(pair.pair_key, pair.group_id, request_id,
                           crypto::as_bytes(kFriendAcceptLabel));
}

}  // namespace

// The input keying material is key ‖ n ‖ label, sized exactly for it; with "req" that is 32 + 8 +
// 3 = 43 bytes.
Secret<32> derive_friend_key(Key32 salt, Key32 key, std::uint64_t n, ByteView label) {
  crypto::SecretBytes ikm(32 + 8 + label.size());
  crypto::ByteWriter(ikm.span()).bytes(key).u64(n).bytes(label);
  return crypto::hkdf_sha256_key<32>(salt, ikm, crypto::as_bytes(crypto::label::kFriendKey));
}

Secret<32> derive_friend_seed(Key32 salt, Key32 a, Key32 b, std::uint64_t n) {
  // The 72 bytes are a (32) ‖ b (32) ‖ n (8), filling the buffer with nothing left over.
  Secret<72> ikm;
  crypto::ByteWriter(ikm.span()).bytes(a).bytes(b).u64(n);
  return crypto::hkdf_sha256_key<32>(salt, ikm, crypto::as_bytes(crypto::label::kFriendSeed));
}

std::expected<FriendPair, FriendFailure> friend_pair(const GroupSession& session,
                                                     std::uint8_t peer) {
  const auto own = my_roster_index(session);
  if (!own) return fail(FriendError::NotMember);
  if (peer == *own) return fail(FriendError::OwnIndex);
  // Valid peers are 0 to size − 1; with 4 roster keys, peer 4 gives NoSuchMember.
  if (peer >= session.roster->keys.size()) return fail(FriendError::NoSuchMember);
  auto pair_key = roster_member_key(session, peer);
  if (!pair_key) return fail(FriendError::BadMemberKey);
  return FriendPair{std::move(*pair_key), session.group_id, *own, peer, session.roster->keys[peer]};
}

crypto::InviteSecrets friend_inviter_secrets(Key32 account_secret, const FriendPair& pair,
                                             std::uint64_t request_id) {
  const Secret<32> seed =
      derive_friend_seed(account_secret, pair.group_id, pair.peer_roster_key, request_id);
  return crypto::derive_inviter_secrets(seed);
}

crypto::SecretBytes build_friend_request(const FriendPair& pair, Key32 account_secret,
                                         std::uint64_t request_id, std::uint64_t now) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturating add: with now = kMax − 10, the expiry becomes kMax rather than wrapping to a small
  // value already in the past.
  const std::uint64_t expires =
      now > kMax - kFriendRequestLifetime ? kMax : now + kFriendRequestLifetime;
  crypto::PrekeyBundle bundle;
  {
    const crypto::InviteSecrets secrets = friend_inviter_secrets(account_secret, pair, request_id);
    bundle = crypto::build_prekey_bundle(secrets, crypto::expiry_minutes(expires));
  }  // the secrets wipe themselves here
  // The associated data is the recipient's index, so only the member whose own_index equals it can
  // open the packet.
  const std::array<std::uint8_t, 1> ad{pair.peer_index};
  const crypto::Bytes sealed =
      crypto::small_seal(request_key(pair, request_id), ad, crypto::encode_prekey_bundle(bundle));
  return friend_frame(kFriendRequest, pair.peer_index, request_id, sealed);
}

std::expected<crypto::PrekeyBundle, FriendFailure> open_friend_request(const FriendPair& pair,
                                                                       std::uint64_t request_id,
                                                                       ByteView packet) {
  // The user's own index must equal the peer_index the sender sealed with, or small_open fails and
  // Unreadable is returned.
  const std::array<std::uint8_t, 1> ad{pair.own_index};
  const auto plain = crypto::small_open(request_key(pair, request_id), ad, packet);
  if (!plain) return fail(FriendError::Unreadable);
  auto bundle = crypto::decode_prekey_bundle(plain->view());
  if (!bundle) return fail(FriendError::Malformed);
  return *bundle;
}

crypto::SecretBytes build_friend_acceptance(const FriendPair& pair, std::uint64_t request_id,
                                            const crypto::InviteResponse& response) {
  const std::array<std::uint8_t, 1> ad{pair.peer_index};
  const crypto::Bytes sealed = crypto::small_seal(accept_key(pair, request_id), ad,
                                                  crypto::encode_invite_response(response));
  return friend_frame(kFriendAcceptance, pair.peer_index, request_id, sealed);
}

std::expected<crypto::CompletedInvite, FriendFailure> complete_friend_acceptance(
    const FriendPair& pair, Key32 account_secret, std::uint64_t request_id, ByteView packet,
    const ContactTable& contacts) {
  const std::array<std::uint8_t, 1> ad{pair.own_index};
  const auto plain = crypto::small_open(accept_key(pair, request_id), ad, packet);
  if (!plain) return fail(FriendError::Unreadable);
  const auto response = crypto::decode_invite_response(plain->view());
  if (!response) return fail(FriendError::Malformed);

  // With the same account secret, pair and request id, these are the secrets whose bundle went
  // into the request.
  crypto::InviteSecrets secrets = friend_inviter_secrets(account_secret, pair, request_id);
  if (!crypto::invite_response_valid(secrets, *response)) return fail(FriendError::NotThisRequest);
  // The inviter secrets are derived afresh for every acceptance, so nothing
  // marks this request as answered: the contact list is what tells a repeat.
  for (const ContactSlot& slot : contacts) {
    const Contact* contact = slot.contact();
    // Empty slots give a null contact and are skipped; only a matching identity key counts as a
    // repeat.
    if (contact != nullptr && contact->identity_key == response->ik_ed) {
      return fail(FriendError::AlreadyContact);
    }
  }
  auto completed = crypto::complete_invite(secrets, *response);
  if (!completed) {
    // The invite step's own error is carried alongside Invite so callers can see why it refused.
    return std::unexpected(FriendFailure{FriendError::Invite, completed.error()});
  }
  return std::move(*completed);
}

}  // namespace qv::core
