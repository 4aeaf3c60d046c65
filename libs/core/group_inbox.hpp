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
#include <span>
#include <string>
#include <vector>

#include "core/group_session.hpp"
#include "core/inbox_item.hpp"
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

// One message a poll delivered: anything but a media piece or the
// membership notice (an empty plaintext included).
struct InboxMessage {
  crypto::SecretBytes plaintext;
  std::uint64_t counter = 0;
  std::uint64_t gap = 0;  // counters of this sender skipped just before this one
  std::uint8_t ns = 0;
  std::uint8_t sender = 0;  // member index
};

// A media whose last piece arrived in this poll.
struct InboxMedia {
  crypto::SecretBytes bytes;
  std::uint8_t sender = 0;
  std::uint8_t kind = 0;
};

struct InboxBatch {
  std::vector<InboxMessage> messages;  // in fetch order
  std::vector<InboxMedia> media;       // in order of completion
  // Pending media given up since the last poll whose entries were processed.
  std::uint64_t media_dropped = 0;
  // Entries not delivered: unopenable, duplicate, too old or too far ahead,
  // a malformed media frame, a notice from anyone but the administrator, or
  // every entry when the session cannot open any. The user's own posts
  // (their sender index is the user's) are skipped without being counted.
  std::uint64_t dropped = 0;
  bool membership_notice = false;  // the administrator's notice came in this batch
  bool rewound = false;            // this empty poll rewound both cursors
};

// Processes the entries one poll of namespace `ns` fetched (possibly none).
//
// No entries: one more empty poll (saturating); at the 20th in a row the
// count restarts and, when the larger cursor is not 0 and above the last
// rewind's mark, both cursors go back to 0 (rewound) and the mark takes
// that value.
//
// Entries while the session has no secret, no or an empty roster, or does
// not hold the user: all dropped, nothing else changes. Otherwise each
// entry is opened for the current epoch and namespace and judged by
// mark_seen; an opened media frame (23 to 3996 bytes, index below count,
// count at most 53) goes to the reassembly, the notice byte 6 from member 0
// sets membership_changing. Afterwards the assembler's dropped count is
// reported and reset, the empty-poll count is 0, a delivered message or
// media clears the rewind mark, and the cursor moves to the highest
// sequence number fetched, but by at most 8.
InboxBatch process_group_inbox(GroupSession& session, std::uint8_t ns,
                               std::span<const InboxItem> entries);

// The chat line shown when a contact who administers one of the user's
// groups reports that the user is no longer in group `group_number`.
std::string group_removed_notice(std::uint8_t group_number);

}  // namespace qv::core
