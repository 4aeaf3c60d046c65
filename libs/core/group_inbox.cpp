#include "core/group_inbox.hpp"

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

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

void check_namespace(std::uint8_t ns) {
  if (ns > kGroupMedia) qv::fatal("grup ad alanı 0 ya da 1 olur");
}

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
  if (plaintext.size() > kMaxGroupPlaintext) return std::unexpected(GroupSendError::GroupTooLarge);
  if (session.membership_changing) return std::unexpected(GroupSendError::MembershipChanging);
  if (!session.group_secret) return std::unexpected(GroupSendError::NoSecret);
  const auto own = my_roster_index(session);
  if (!own) return std::unexpected(GroupSendError::NotMember);

  // Consumed before sealing and never given back: a counter that may have
  // sealed anything is never used twice.
  const std::uint64_t counter = session.send_counters[ns]++;

  const crypto::GroupMessageContext ctx = crypto::new_group_message_context(
      session.roster->keys, session.group_id, *session.group_secret, ns == kGroupMedia,
      session.epoch, session.member_secret, *own);
  auto envelope = crypto::seal_group_envelope(ctx, *session.group_secret, counter, plaintext);
  if (!envelope) return std::unexpected(GroupSendError::SealFailed);

  SealedGroupMessage out;
  out.inbox = ctx.namespace_key;
  out.envelope = *envelope;
  out.pow_counter = solve(crypto::as_bytes(crypto::label::kPowGrp), out.inbox, out.envelope);
  return out;
}

std::expected<std::vector<crypto::SecretBytes>, GroupSendError> chunk_group_media(std::uint8_t kind,
                                                                                  ByteView media) {
  crypto::Array<16> media_id{};
  if (!platform::try_random_bytes(media_id)) return std::unexpected(GroupSendError::SealFailed);
  auto pieces = chunk_media(kGroupMediaPieceSize, media_id, kind, media);
  if (!pieces) return std::unexpected(GroupSendError::GroupTooLarge);
  std::vector<crypto::SecretBytes> frames;
  frames.reserve(pieces->size());
  for (const crypto::SecretBytes& piece : *pieces) frames.push_back(media_frame(piece.view()));
  return frames;
}

SeenResult mark_seen(GroupSession& session, std::uint8_t ns, std::uint8_t sender,
                     std::uint64_t counter) {
  SeenSet& set = seen_set_of(session, ns);
  if (sender >= kSeenSenders) return {SeenVerdict::TooOld, 0};
  const std::pair<std::uint8_t, std::uint64_t> key{sender, counter};
  if (set.pairs.contains(key)) return {SeenVerdict::Duplicate, 0};

  std::uint64_t gap = 0;
  std::optional<std::uint64_t>& latest = set.latest[sender];
  if (latest) {
    const std::uint64_t highest = *latest;
    if (counter > saturating_add(highest, kSeenAhead)) return {SeenVerdict::TooFarAhead, 0};
    if (counter < highest && highest - counter > kSeenBehind) return {SeenVerdict::TooOld, 0};
    if (counter > highest) {
      gap = counter - highest - 1;
      if (gap != 0) session.gaps[sender] = saturating_add(session.gaps[sender], gap);
      latest = counter;
    }
  } else {
    if (counter > kSeenAhead) return {SeenVerdict::TooFarAhead, 0};
    latest = counter;
  }
  set.pairs.insert(key);
  return {SeenVerdict::Fresh, gap};
}

std::string group_removed_notice(std::uint8_t group_number) {
  std::string_view notice = kRemovedNotice;
  if (notice.starts_with(kGroupIcon)) notice.remove_prefix(kGroupIcon.size());
  std::string line(kGroupIcon);
  line += "Grup ";
  line += std::to_string(group_number);
  line += ": ";
  line += notice;
  return line;
}

}  // namespace qv::core
