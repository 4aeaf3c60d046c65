#pragma once
// Group messages and the two group inboxes.
//
// A member posts by appending a 4096-byte GroupEnvelope to the inbox of a
// namespace (0 messages, 1 media), paid for with a proof of work under
// "vellmoran/v1/pow/grp"; every member polls each inbox from its cursor.
// The inbox address of a namespace is its namespace key, group_ns_key or
// group_ns_media_key of the group secret, so it moves with every epoch.
//
// Plaintexts are application frames. Two tags are handled here: 2, a media
// piece for the reassembly, and 6, the administrator's one-byte
// membership-change notice. Everything else (texts, friend records, even an
// empty plaintext) goes to the caller as a message.
//
// Order of a send: seal_group_message advances the namespace's send counter
// in the session before it seals; the caller saves the session's counters
// into the group's anchor and persists the account, and only then appends
// the envelope. A crash between the two can lose a message but never make
// two envelopes share a counter.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/group_session.hpp"
#include "core/wire.hpp"
#include "crypto/bytes.hpp"
#include "crypto/groupmsg.hpp"
#include "crypto/pow.hpp"
#include "crypto/secret.hpp"

namespace qv::core {

// Group plaintexts, and media piece data in a group message.
inline constexpr std::size_t kMaxGroupPlaintext = 3001;
// Counter limits of the de-duplication: how far a sender's counter may run
// ahead of (or start above 0 at) and lag behind its highest accepted one.
inline constexpr std::uint64_t kSeenAhead = 1024;
inline constexpr std::uint64_t kSeenBehind = 64;
// At most this many entries are fetched per poll, so a cursor moves by at
// most this much per poll.
inline constexpr std::uint64_t kInboxCursorStep = 8;
// Consecutive empty polls after which both cursors rewind to 0.
inline constexpr std::uint32_t kRewindAfterEmptyPolls = 20;

enum class GroupSendError : std::uint8_t {
  NoSecret = 0,            // no control box applied since unlock
  NotMember = 1,           // no roster, or the user's key is not in it
  GroupTooLarge = 2,       // plaintext over 3001 bytes; media empty or over 153600 bytes
  ServerOutdated = 3,      // reserved: nothing here returns it
  SealFailed = 4,          // the envelope could not be sealed, or no media id could be drawn
  MembershipChanging = 5,  // the administrator announced a membership change
};

struct SealedGroupMessage {
  crypto::Array<32> inbox{};      // where to append: the namespace's inbox address
  std::uint64_t pow_counter = 0;  // the append's proof-of-work counter
  crypto::GroupEnvelope envelope{};
};

// Seals `plaintext` for the current members on namespace `ns` (0 or 1; any
// other value is a broken invariant). Checks, in this order: over 3001
// bytes GroupTooLarge; membership_changing MembershipChanging; no group
// secret NoSecret; no roster, an empty one or the user not in it NotMember.
// Then the namespace's send counter is taken and advanced; it is not given
// back when sealing fails (SealFailed). Last comes the proof of work over
// the inbox address and the envelope, searched by `solve`.
std::expected<SealedGroupMessage, GroupSendError> seal_group_message(
    GroupSession& session, std::uint8_t ns, crypto::ByteView plaintext,
    const PowSolver& solve = crypto::solve_pow);

// Cuts a photo or voice note into group media frames: the byte 2 followed
// by a chunk of at most 2979 data bytes, in piece order, all under one
// fresh random media id. GroupTooLarge for empty media or over 153600
// bytes; SealFailed when the generator gives no media id.
std::expected<std::vector<crypto::SecretBytes>, GroupSendError> chunk_group_media(
    std::uint8_t kind, crypto::ByteView media);

enum class SeenVerdict : std::uint8_t {
  Fresh = 0,
  Duplicate = 1,
  TooOld = 2,       // more than 64 below the sender's highest, or a sender index of 64 or more
  TooFarAhead = 3,  // more than 1024 above the sender's highest, or a first counter above 1024
};

struct SeenResult {
  SeenVerdict verdict = SeenVerdict::Fresh;
  std::uint64_t gap = 0;  // with Fresh: counters of this sender skipped just before this one
};

// Records (sender, counter) in the seen set of namespace `ns` and judges it.
// A fresh counter above the sender's highest adds the skipped counters to
// the session's gaps (saturating) and becomes the highest; a late one within
// 64 is fresh with gap 0. The set keeps every accepted pair until it is
// cleared by a newer epoch.
SeenResult mark_seen(GroupSession& session, std::uint8_t ns, std::uint8_t sender,
                     std::uint64_t counter);

// The chat line shown when a contact who administers one of the user's
// groups reports that the user is no longer in group `group_number`.
std::string group_removed_notice(std::uint8_t group_number);

}  // namespace qv::core
