#pragma once
// Group friend keys: two members of a group who are not contacts pair
// through the group instead of through an invite link.
//
// The requester A (member a) sends B (member b), inside an ordinary group
// message, the signed bundle of an invite whose secrets come from a seed
// only A can derive; B answers with an invite response. Both records are
// sealed under a key only A and B can derive from their pairwise secret
// (X25519 of their group identity keys), and bound to the member they are
// for by one byte of associated data:
//
//   friend key   derive_friend_key(pairwise, group id, request id, "req" | "ack")
//                  = HKDF-SHA256(salt = pairwise, ikm = group id ‖ n (u64) ‖ label,
//                                info = "qv/friend/key/v1", 32)
//   friend seed  derive_friend_seed(A's account secret, group id, B's roster key, n)
//                  = HKDF-SHA256(salt = account secret, ikm = group id ‖ roster key ‖ n (u64),
//                                info = "qv/friend/seed/v1", 32)
//
//   request      8 ‖ b ‖ n (u64) ‖ small_seal(key "req", ad = [b], PrekeyBundle)  (279 bytes)
//   acceptance   9 ‖ a ‖ n (u64) ‖ small_seal(key "ack", ad = [a], InviteResponse)
//
// A keeps nothing while it waits: when the acceptance arrives it derives
// the same seed, and so the same InviteSecrets, from the request id the
// acceptance echoes.

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/group_session.hpp"
#include "core/slots.hpp"
#include "crypto/bytes.hpp"
#include "crypto/invite.hpp"
#include "crypto/invite_response.hpp"
#include "crypto/secret.hpp"

namespace qv::core {

inline constexpr std::string_view kFriendRequestLabel = "req";
inline constexpr std::string_view kFriendAcceptLabel = "ack";
// A friend request's bundle expires seven days after it was made.
inline constexpr std::uint64_t kFriendRequestLifetime = 604800;

crypto::Secret<32> derive_friend_key(crypto::Key32 salt, crypto::Key32 key, std::uint64_t n,
                                     crypto::ByteView label);
crypto::Secret<32> derive_friend_seed(crypto::Key32 salt, crypto::Key32 a, crypto::Key32 b,
                                      std::uint64_t n);

enum class FriendError : std::uint8_t {
  NotMember = 0,       // no roster, or the user's key is not in it
  OwnIndex = 1,        // the member named is the user
  NoSuchMember = 2,    // the index is not below the member count
  BadMemberKey = 3,    // no pairwise secret with that member (degenerate key)
  Unreadable = 4,      // the sealed packet does not open for this pair, request and member
  Malformed = 5,       // what it holds is no bundle, or no invite response
  NotThisRequest = 6,  // the response does not answer this request
  AlreadyContact = 7,  // the responder's identity is already one of the user's contacts
  Invite = 8,          // the invite step refused; the reason is in `invite`
};

struct FriendFailure {
  FriendError error = FriendError::Malformed;
  crypto::InviteError invite = crypto::InviteError::Malformed;  // meaningful for Invite only
  bool operator==(const FriendFailure&) const = default;
};

// What the user and one other member of a group share: the pairwise
// secret, the group id, both member indices and the other's roster key.
// Copied out of the session so the slow steps can run without it.
struct FriendPair {
  crypto::Secret<32> pair_key;
  crypto::Array<32> group_id{};
  std::uint8_t own_index = 0;
  std::uint8_t peer_index = 0;
  crypto::Array<32> peer_roster_key{};
};

// The pair of the user and member `peer` in the session's current roster:
// NotMember, OwnIndex, NoSuchMember or BadMemberKey when there is none.
std::expected<FriendPair, FriendFailure> friend_pair(const GroupSession& session,
                                                     std::uint8_t peer);

// The inviter secrets of request `request_id` to the pair's peer, the same
// on every call: what the request's bundle is made of and what completes
// its acceptance.
crypto::InviteSecrets friend_inviter_secrets(crypto::Key32 account_secret, const FriendPair& pair,
                                             std::uint64_t request_id);

// The request record to the pair's peer: the bundle of the request's
// inviter secrets expiring seven days after `now`, sealed under the "req"
// key for the peer's index. The inviter secrets are wiped.
crypto::SecretBytes build_friend_request(const FriendPair& pair, crypto::Key32 account_secret,
                                         std::uint64_t request_id, std::uint64_t now);

// Opens the packet of a request the pair's peer sent the user: Unreadable
// when it does not open under the "req" key for the user's index, Malformed
// when it holds no bundle. The bundle's signature and expiry are checked
// when it is answered (answer_prekey_bundle).
std::expected<crypto::PrekeyBundle, FriendFailure> open_friend_request(const FriendPair& pair,
                                                                       std::uint64_t request_id,
                                                                       crypto::ByteView packet);

// The acceptance record to the pair's peer (the requester) carrying the
// user's invite response.
crypto::SecretBytes build_friend_acceptance(const FriendPair& pair, std::uint64_t request_id,
                                            const crypto::InviteResponse& response);

// Completes, as the inviter, the request `request_id` that the pair's peer
// accepted, from the acceptance's packet. In this order: Unreadable (does
// not open under the "ack" key for the user's index), Malformed (no invite
// response), NotThisRequest (it does not open under the re-derived inviter
// secrets), AlreadyContact (its identity key is that of an active contact
// in `contacts`: an acceptance processed a second time must not add the
// same person again), Invite.
std::expected<crypto::CompletedInvite, FriendFailure> complete_friend_acceptance(
    const FriendPair& pair, crypto::Key32 account_secret, std::uint64_t request_id,
    crypto::ByteView packet, const ContactTable& contacts);

}  // namespace qv::core
