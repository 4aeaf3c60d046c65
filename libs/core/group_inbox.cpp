/*
 * Seals posts into a group namespace inbox, cuts media into group frames, and processes the
 * entries each poll fetches. Every function works through state in GroupSession: send counters,
 * per-namespace seen sets, per-sender gaps, inbox cursors, the empty-poll count, the rewind mark
 * and the media assembler. seal_group_message advances the send counter before it seals.
 * process_group_inbox opens each entry under the same message context a sender builds and filters
 * it through mark_seen. It then sends media pieces to reassembly and the administrator's notice to
 * the membership flag, delivers everything else, and finally moves the cursor.
 */
#include "core/group_inbox.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "core/frame.hpp"
#include "crypto/labels.hpp"
#include "platform/fatal.hpp"
#include "platform/random.hpp"

namespace qv::core {

using crypto::ByteView;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// A media frame: its tag, the 21-byte chunk header and at least one byte.
constexpr std::size_t kMinGroupMediaFrame = 1 + kMediaChunkHeaderSize + 1;

// Returns the maximum instead of wrapping; for example a = max - 3 with b = 8 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

// Only namespaces 0 and 1 exist; any other value stops the process instead of returning an error.
void check_namespace(std::uint8_t ns) {
  if (ns > kGroupMedia) qv::fatal("grup ad alanı 0 ya da 1 olur");
}

// Each namespace has its own seen set, while the gaps map in the session is shared by both.
SeenSet& seen_set_of(GroupSession& session, std::uint8_t ns) {
  check_namespace(ns);
  return ns == kGroupMessages ? session.seen_messages : session.seen_media;
}

// The notice as it is stored, with its emoji, which the line puts once in
// front of the group number instead.
constexpr std::string_view kGroupIcon = "👥 ";
constexpr std::string_view kRemovedNotice =
    "👥 Yönetici artık BU GRUPTA olmadığını bildirdi (çıkarıldın ya da grup dağıtıldı) — "
    "grubun mesajlarını artık alamayacaksın. (Bu bir bildirimdir; grup kaydın silinmedi.)";

}  // namespace

std::expected<SealedGroupMessage, GroupSendError> seal_group_message(GroupSession& session,
                                                                     std::uint8_t ns,
                                                                     ByteView plaintext,
                                                                     const PowSolver& solve) {
  check_namespace(ns);
  // The size check comes first, so even a session without a roster or secret reports GroupTooLarge
  // for an oversized plaintext.
  if (plaintext.size() > kMaxGroupPlaintext) return std::unexpected(GroupSendError::GroupTooLarge);
  if (session.membership_changing) return std::unexpected(GroupSendError::MembershipChanging);
  if (!session.group_secret) return std::unexpected(GroupSendError::NoSecret);
  // The user's roster index becomes the sender index sealed into the envelope.
  const auto own = my_roster_index(session);
  if (!own) return std::unexpected(GroupSendError::NotMember);

  // Consumed before sealing and never given back: a counter that may have
  // sealed anything is never used twice.
  const std::uint64_t counter = session.send_counters[ns]++;

  // Built from the same inputs process_group_inbox uses (roster keys, group id, secret, media
  // flag, epoch), so a receiver in the same epoch and namespace can open it.
  const crypto::GroupMessageContext ctx = crypto::new_group_message_context(
      session.roster->keys, session.group_id, *session.group_secret, ns == kGroupMedia,
      session.epoch, session.member_secret, *own);
  auto envelope = crypto::seal_group_envelope(ctx, *session.group_secret, counter, plaintext);
  if (!envelope) return std::unexpected(GroupSendError::SealFailed);

  SealedGroupMessage out;
  out.inbox = ctx.namespace_key;
  out.envelope = *envelope;
  // The proof of work covers the finished envelope, so it can only be searched after sealing.
  out.pow_counter = solve(crypto::as_bytes(crypto::label::kPowGrp), out.inbox, out.envelope);
  return out;
}

std::expected<std::vector<crypto::SecretBytes>, GroupSendError> chunk_group_media(std::uint8_t kind,
                                                                                  ByteView media) {
  crypto::Array<16> media_id{};
  // A failed random draw is reported as SealFailed, the same code a sealing failure gives.
  if (!platform::try_random_bytes(media_id)) return std::unexpected(GroupSendError::SealFailed);
  auto pieces = chunk_media(kGroupMediaPieceSize, media_id, kind, media);
  // Every chunk_media failure is mapped to GroupTooLarge.
  if (!pieces) return std::unexpected(GroupSendError::GroupTooLarge);
  std::vector<crypto::SecretBytes> frames;
  frames.reserve(pieces->size());
  // media_frame turns each raw piece into a frame that process_group_inbox recognises by its first
  // byte.
  for (const crypto::SecretBytes& piece : *pieces) frames.push_back(media_frame(piece.view()));
  return frames;
}

SeenResult mark_seen(GroupSession& session, std::uint8_t ns, std::uint8_t sender,
                     std::uint64_t counter) {
  SeenSet& set = seen_set_of(session, ns);
  // A sender index beyond the tracked range is refused before the set or window is touched.
  if (sender >= kSeenSenders) return {SeenVerdict::TooOld, 0};
  const std::pair<std::uint8_t, std::uint64_t> key{sender, counter};
  // Checked before the window, so a replayed pair is reported as Duplicate even when it has since
  // fallen behind the window.
  if (set.pairs.contains(key)) return {SeenVerdict::Duplicate, 0};

  std::uint64_t gap = 0;
  std::optional<std::uint64_t>& latest = set.latest[sender];
  if (latest) {
    const std::uint64_t highest = *latest;
    // With a highest counter of 1000, counter 2024 passes and 2025 is TooFarAhead; saturation
    // keeps a highest near the top of the range from wrapping.
    if (counter > saturating_add(highest, kSeenAhead)) return {SeenVerdict::TooFarAhead, 0};
    // With a highest of 2024, counter 1960 (64 behind) is accepted and 1959 is TooOld.
    if (counter < highest && highest - counter > kSeenBehind) return {SeenVerdict::TooOld, 0};
    if (counter > highest) {
      // Highest 0 and counter 3 give a gap of 2, for counters 1 and 2; a late counter below the
      // highest leaves both the highest and the gaps alone.
      gap = counter - highest - 1;
      if (gap != 0) session.gaps[sender] = saturating_add(session.gaps[sender], gap);
      latest = counter;
    }
  } else {
    // A sender's first counter may be at most kSeenAhead, so a first counter of 1024 passes and
    // 1025 does not.
    if (counter > kSeenAhead) return {SeenVerdict::TooFarAhead, 0};
    latest = counter;
  }
  // Only fresh pairs are recorded; refused ones leave the set unchanged.
  set.pairs.insert(key);
  return {SeenVerdict::Fresh, gap};
}

InboxBatch process_group_inbox(GroupSession& session, std::uint8_t ns,
                               std::span<const InboxItem> entries) {
  check_namespace(ns);
  InboxBatch batch;
  if (entries.empty()) {
    // Saturates at the 32-bit maximum instead of wrapping to 0.
    if (session.empty_polls < std::numeric_limits<std::uint32_t>::max()) ++session.empty_polls;
    if (session.empty_polls >= kRewindAfterEmptyPolls) {
      session.empty_polls = 0;
      // A long silence may mean the relay lost the inbox and started its
      // sequence numbers again: look from 0 once, but never twice for the
      // same cursor.
      const std::uint64_t m = std::max(session.inbox_cursors[0], session.inbox_cursors[1]);
      // With cursors {5, 0} the rewind sets the mark to 5; later cursors {0, 5} do not rewind
      // again, while {0, 6} do.
      if (m != 0 && m > session.rewind_mark) {
        session.rewind_mark = m;
        session.inbox_cursors = {0, 0};
        batch.rewound = true;
      }
    }
    return batch;
  }

  const auto own = my_roster_index(session);
  // Returns before the cursor and empty-poll updates, so such a session only counts drops: no
  // cursor moves and no pair is marked seen.
  if (!session.group_secret || !own) {
    batch.dropped = entries.size();
    return batch;
  }
  const crypto::Secret<32>& secret = *session.group_secret;
  const crypto::GroupMessageContext ctx = crypto::new_group_message_context(
      session.roster->keys, session.group_id, secret, ns == kGroupMedia, session.epoch,
      session.member_secret, *own);

  std::uint64_t max_seq = 0;
  for (const InboxItem& item : entries) {
    // Taken before opening, so unreadable or duplicate entries still carry the cursor past them.
    max_seq = std::max(max_seq, item.seq);
    auto opened = crypto::open_group_envelope(ctx, secret, item.blob);
    // The user's own post comes back with everyone else's: nothing lost.
    if (!opened && opened.error().own_sender) continue;
    if (!opened) {
      ++batch.dropped;
      continue;
    }
    const std::uint8_t sender = opened->sender_index;
    const SeenResult seen = mark_seen(session, ns, sender, opened->counter);
    if (seen.verdict != SeenVerdict::Fresh) {
      ++batch.dropped;
      continue;
    }
    crypto::SecretBytes& text = opened->text;
    // An empty plaintext has no tag and falls through to delivery as a message.
    const auto tag = text.empty() ? std::nullopt : std::optional<std::uint8_t>(text[0]);
    if (tag == static_cast<std::uint8_t>(FrameTag::MediaChunk)) {
      // The size bounds are checked before parsing, and the parse starts after the tag byte.
      const auto chunk = text.size() >= kMinGroupMediaFrame && text.size() <= kMaxFrameSize
                             ? parse_media_chunk(text.view().subspan(1))
                             : std::nullopt;
      if (!chunk) {
        ++batch.dropped;
        continue;
      }
      // Yields the whole media only when its last piece arrives; earlier pieces stay pending in
      // the session's assembler.
      if (auto done = reassemble_media_chunk(session.media, sender, *chunk)) {
        batch.media.push_back(InboxMedia{std::move(done->bytes), sender, done->kind});
      }
      continue;
    }
    if (tag == static_cast<std::uint8_t>(FrameTag::MembershipChange)) {
      // Only the administrator (always roster member 0) may announce it.
      if (sender == 0) {
        session.membership_changing = true;
        batch.membership_notice = true;
      } else {
        ++batch.dropped;
      }
      continue;
    }
    // Texts, friend records, empty plaintexts and any other tag are delivered with the gap
    // mark_seen reported.
    batch.messages.push_back(InboxMessage{std::move(text), opened->counter, seen.gap, ns, sender});
  }

  // Reported and reset only on polls that reach this point, so an empty poll always reports 0.
  batch.media_dropped = session.media.dropped;
  session.media.dropped = 0;
  session.empty_polls = 0;
  // Clearing the mark lets a later silence rewind again, even from the same cursor value.
  if (!batch.messages.empty() || !batch.media.empty()) session.rewind_mark = 0;
  if (max_seq != 0) {
    std::uint64_t& cursor = session.inbox_cursors[ns];
    // The cursor never moves backwards and advances by at most kInboxCursorStep: cursor 0 with
    // highest seq 12 becomes 8, and cursor 20 with seqs up to 12 stays 20.
    cursor = std::max(cursor, std::min(saturating_add(cursor, kInboxCursorStep), max_seq));
  }
  return batch;
}

std::string group_removed_notice(std::uint8_t group_number) {
  std::string_view notice = kRemovedNotice;
  // The stored notice begins with the icon; it is stripped here so the icon appears only once, in
  // front of the group number.
  if (notice.starts_with(kGroupIcon)) notice.remove_prefix(kGroupIcon.size());
  std::string line(kGroupIcon);
  line += "Grup ";
  line += std::to_string(group_number);
  line += ": ";
  line += notice;
  return line;
}

}  // namespace qv::core
