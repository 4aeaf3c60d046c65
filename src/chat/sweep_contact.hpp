#pragma once
// The background sweep's second half: what it does with the records it
// fetched for one closed chat.
//
// The contact's channel (restored by the sweep) opens the records of its
// slots in order; the frames inside become chat lines kept for the page
// (unread_texts), queued requests and completed media. The new channel
// state is not saved: it waits in deferred_checkpoints as (the stored
// checkpoint it started from, the newer state) until the chat is opened,
// which adopts it and saves. So a lock or a restart before that drops what
// was read, and the same records are read again from the relays; the
// vault is written only when nothing arrived and the running miss count
// crossed a window threshold or the long-silence mark.
//
// Whose things are: everything belongs to the sweep's session. Lines,
// requests, hand-overs and miss counts are stored only under their cell's
// lock after the session is found still open; events go through
// raise_in_session. A contact whose chat was opened, or whose stored
// checkpoint changed, during the sweep keeps nothing of it.
//
// Locks: one cell at a time, with one nesting: session, then
// active_chat, deferred_checkpoints and unread_texts, while the hand-over
// and the lines are filed. Opening the chat adopts the hand-over and makes
// the chat the active one in one hold of the session's lock too, so what a
// sweep read is either filed before the opening takes it, or dropped and
// read by the open chat: never shown twice.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "chat/batch_fetch.hpp"
#include "chat/chat_checkpoint.hpp"
#include "core/channel.hpp"
#include "core/group_media.hpp"
#include "crypto/secret.hpp"

namespace qv::chat {

// The lines only a closed chat shows (the others are the open chat's:
// frame_dispatch.hpp).
inline constexpr std::string_view kJoinRequestLine =
    "👥 Bu kişi gruba katılmak istiyor (yönetici onayı bekliyor).";
inline constexpr std::string_view kClosedChatSyncLost =
    "⚠ Bu kişiyle kanal senkronu kaybolmuş OLABİLİR — uzun süredir hiçbir mesajı açılmadı. Uzak "
    "adresler de yoklanıyor; sohbeti açıp bir mesaj yollamayı dene. Günlerce sürerse bu kişiyle "
    "YENİDEN EŞLEŞMEK gerekebilir.";

// One closed chat as a sweep found it.
struct SweptContact {
  std::uint8_t index = 0;
  // Restored from `source`, carrying `misses` as its miss count.
  core::Channel channel;
  // The receive indices the sweep asks for and their slot addresses: the
  // window of 6 from the receive cursor, then at most one gap probe.
  std::vector<core::SlotAddress> pairs;
  // The stored checkpoint as the sweep read it.
  crypto::SecretBytes base;
  // What the channel was restored from: the hand-over's newer state when
  // its base equals `base`, otherwise `base` itself.
  crypto::SecretBytes source;
  // The running miss count (SweepMissCount) when it holds for `base`,
  // otherwise the one restored from `source`.
  std::uint32_t misses = 0;
};

// Why a sweep ends before its last contact.
enum class SweepStop : std::uint8_t {
  none,
  wiped,   // a verified wipe command: the sweep runs the remote wipe and ends
  locked,  // the sweep's session ended
};

struct SweptOutcome {
  // Lines added to unread_texts that are not warnings, plus completed
  // media.
  std::uint64_t count = 0;
  SweepStop stop = SweepStop::none;
};

// Pause point (tests hold a sweep there): one contact's walk is done, and
// nothing of it is filed yet.
inline constexpr std::string_view kPointSweepWalked = "sweep.walked";

// The window of the miss count m, as the open chat sizes it (6, 12, 24,
// 48): a save is due when it changes.
std::uint64_t miss_window(std::uint32_t m) noexcept;

// handle_swept_contact: the walk, then the finish.
//
// Walk, for each pair (i, a) in order:
//  1. a not in `fetched`: fetch failure, the walk ends;
//  2. the first record of the slot that opens at i; none: with the slot's
//     relay_failed flag as 1, else the next pair;
//  3. the session ended: locked;
//  4. the channel's gap count taken (reset); above 0 gives the gap line
//     (undelivered_notice);
//  5. the frame acted on by its first byte (m its length):
//     0 text        the rest as UTF-8 (ill-formed sequences replaced);
//     1 wipe        a session that ended ends the walk; a secret that
//                   is_appointed_deputy_secret accepts: wiped; otherwise
//                   nothing;
//     2 media       a chunk parse_media_chunk refuses is dropped silently;
//                   a valid one goes to reassemble_media_chunk under the
//                   contact's index, a completed media to the media list;
//     3             kContactRemovedUs;
//     4 group       m = 1, an admission or a second byte above 3: the
//                   walk ends (an admission is taken only by the open
//                   chat: taken here, it would be taken again each time
//                   what a sweep read is dropped and read anew); a
//                   join request of m = 34 gives kJoinRequestLine and is
//                   queued, with "qv-join-req", after the finish filed
//                   what was read (never for a walk that is dropped); one of
//                   another length is skipped; 2 kMemberLeft; 3 a name
//                   change for a group the user administers is queued, with
//                   its line;
//     5 deputy      m = 33: the slot's role becomes UserIsDeputy with the
//                   secret (while the session is open and the slot active),
//                   and kAppointedUsDeputy in any case; otherwise nothing;
//     6             skipped;
//     7 removal     m = 33 and a group of that id administered by the
//                   contact: group_removed_notice of its slot;
//     empty, above 7  the walk ends.
//     A record whose walk ended is not read: it is opened again next time.
//     A skipped record is read only if a later record of the walk is. Each
//     read record makes the channel's checkpoint the latest.
//
// Differs from a literal reading on one point: the gap line of a record
// joins the lines only when that record (or, for a skipped one, a later
// record of the walk) is read. A record that is not read is opened again
// by every sweep, and would otherwise add the same gap line every time.
//
// Finish:
//  1. a fresh channel from the latest, else from the source; one that does
//     not restore: nothing kept, count 0;
//  2. without a fetch failure, the miss count: 0 when something was read,
//     else one more (saturating); significant when miss_window changes or
//     it crosses 24; crossing up to 24 or more adds kClosedChatSyncLost;
//  3. N = the fresh channel's checkpoint;
//  4. under session: the session ended: locked; the chat is now the open
//     one (active_chat), the slot not active or its checkpoint other than
//     the base: nothing kept, count 0;
//     something read: the contact is confirmed and deferred_checkpoints
//     holds (base, N); else the channel came from a hand-over: the same;
//     else a significant change: the checkpoint becomes N, the hand-over is
//     removed and the vault written (a failure is ignored: the newer
//     checkpoint stays in memory for the next save); else the hand-over is
//     removed; then, in the same hold, the lines appended to the contact's
//     entry in unread_texts (created even when there are none);
//  5. the running miss count kept for the stored checkpoint (unless the
//     walk stopped at an address it had not fetched);
//  6. the walk's join requests queued (queue_join_request), each raising
//     "qv-join-req";
//  7. each completed media raised (emit_media), in order.
// The count is the lines that are not warnings (the gap lines and
// kClosedChatSyncLost: the system's own, not something the contact sent)
// plus the media.
SweptOutcome handle_swept_contact(app::AppState& state, app::EventSink& events,
                                  std::uint64_t session, SweptContact& contact,
                                  const RoundMap& fetched, const ChatHooks& hooks = {});

}  // namespace qv::chat
