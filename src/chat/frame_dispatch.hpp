#pragma once
// The open chat's frame dispatch: the second half of a receive round.
//
// A round of the open-chat receive loop works out its window (the receive
// indices where the chat's next records can be, and their slot addresses),
// fetches them in waves and, after every wave, hands what it has to
// dispatch_open_chat_frames. The dispatch walks the window in order, opens
// the blobs of each slot on the live channel and acts on the frame inside:
// text and media go to the page, join and name-change requests are queued
// for the group commands, an admission goes to the group side, a deputy
// appointment is stored, and a verified wipe command goes back to the loop,
// which runs the remote wipe.
//
// How a round uses it: read the RoundChat at the round's start (the
// contact from active_chat; the chat generation with the window, under the
// live chat's lock; the session generation under the session's lock).
// After each fetch wave, dispatch in first-wave mode with the round map as
// it stands and the last_opened of the previous dispatch; after the last
// wave, once more in final mode. Stop dispatching once `wipe` came back.
// `opened` of any dispatch means the round found something (the miss count
// resets, the contact is confirmed, the checkpoint is saved); the final
// dispatch's relay_error means the round could not read its window.
//
// Whose things are: everything a dispatch raises or queues belongs to the
// round's session and chat (RoundChat). It stops at the first entry after
// the open chat was switched or the session ended, opens nothing on a chat
// other than the one the window was built from, and raises, queues and
// stores nothing once the session it belongs to has ended (a result that
// arrives after a lock is dropped: the next unlock may be the decoy's).
//
// Locks: the live chat's lock, and inside it the session's only for the
// check before opening (released before anything is opened); every other
// cell is taken alone, while the live chat's lock is not held, and every
// event is raised after the cell it came from was let go.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "chat/batch_fetch.hpp"
#include "core/channel.hpp"
#include "core/frame.hpp"

namespace qv::chat {

// Lines the dispatch raises (the others are built by received_events.hpp
// and core: undelivered_notice, group_removed_notice).
inline constexpr std::string_view kRelayUnreachable = "relay'e ulaşılamıyor";
inline constexpr std::string_view kContactRemovedUs =
    "⚠ Karşı taraf seni kişi listesinden ÇIKARDIĞINI bildirdi — bundan sonra gönderdiklerin ona "
    "ulaşmayabilir.";
inline constexpr std::string_view kAppointedUsDeputy =
    "🔑 Bu kişi seni VEKİL atadı — artık onun hesabını uzaktan imha edebilirsin (Kişi ayarları → "
    "Vekillik). Bunu istemiyorsan aynı yerden iptal et.";
inline constexpr std::string_view kBadMediaPiece = "bozuk medya parçası geldi ve atıldı";
inline constexpr std::string_view kMediaPiecePrefix = "medya parçası alınıyor (tip ";
inline constexpr std::string_view kMediaPieceSuffix = ")...";
inline constexpr std::string_view kJoinRequestUnowned =
    "bir katılma isteği geldi ama kimden olduğu çözülemedi — yok sayıldı";
inline constexpr std::string_view kBadAdmission = "bozuk grup daveti geldi ve yok sayıldı";
inline constexpr std::string_view kAdmissionFailedPrefix = "gruba alınma İŞLENEMEDİ: ";
inline constexpr std::string_view kMemberLeft = "👥 Bu kişi gruptan ayrıldığını bildirdi.";
inline constexpr std::string_view kNameChangePrefix = "✎ Bu kişi grup içi adını \"";
inline constexpr std::string_view kNameChangeSuffix =
    "\" olarak bildirdi — bir sonraki grup turunda yayımlanır.";

// "⚠ {n} yarım medya tampon taştığı için düştü — karşı taraftan tekrar
// istemen gerekir".
std::string dropped_media_notice(std::uint64_t n);
// "karşı taraf bu sürümde desteklenmeyen bir mesaj tipi gönderdi (0x{tt})
// ve gösterilemedi".
std::string unsupported_frame_notice(std::uint8_t tag);
// "👥 Gruba alındın (yerel indeks {slot}) — listede görünür."
std::string admitted_notice(std::uint8_t slot);

// The chat a round works for, read by the loop at the round's start.
struct RoundChat {
  // The open chat's contact index (the round's active snapshot), or none
  // when no chat was open. It names the owner of every event and queued
  // request of the round.
  std::optional<std::uint8_t> contact;
  // LiveChat::generation of the chat the window was built from (read under
  // the live chat's lock with the window). Nothing is opened on a live
  // chat of another generation.
  std::uint64_t chat_generation = 0;
  // AppState::session_generation of the session the round belongs to (read
  // under the session's lock).
  std::uint64_t session = 0;
};

enum class DispatchMode : std::uint8_t {
  first_wave,  // more fetch waves of the round are to come
  final,       // the round's last dispatch
};

// The group side's taking of an admission (the user was admitted to a
// group over this contact's channel): the group's local slot, or the
// sentence of why it was not taken. It takes its own locks.
using AdmissionHandler = std::function<std::expected<std::uint8_t, std::string>(
    app::AppState& state, std::optional<std::uint8_t> contact, core::GroupAdmission admission)>;

struct DispatchHooks {
  // The application's own (AppState::accept_group_admission) when empty.
  AdmissionHandler accept_admission;
};

struct DispatchOutcome {
  // The receive index of the last record handled in this round (the input's
  // when nothing new was handled): the next dispatch of the round skips
  // every entry at or below it.
  std::optional<std::uint64_t> last_opened;
  // Final mode only: kRelayUnreachable when a slot of the window could not
  // be read; the loop turns it into its relay notice.
  std::optional<std::string> relay_error;
  // At least one frame was handled.
  bool opened = false;
  // A wipe command from the contact the user appointed as deputy, with the
  // right secret, was opened: the loop runs the remote wipe. The dispatch
  // ended at it.
  bool wipe = false;
};

// dispatch_open_chat_frames: for each (receive index i, address a) of
// `window`, in order:
//  1. the open chat (active_chat) is not the round's (both none, or the same
//     index): stop;
//  2. i at or below `last_opened`: next entry;
//  3. a not in `round`: first-wave mode stops; final mode sets the relay
//     error and stops;
//  4. no records: with the slot's relay_failed flag as 3, else next entry;
//  5. under the live chat's lock: the live chat is not the round's
//     (emptied, another generation, or marked to be emptied by a session
//     lock), or the round's session is not the open one: stop, no error;
//     otherwise channel_receive at i on each record in turn until one opens;
//  6. nothing opened: with relay_failed as 3, else next entry;
//  7. the channel's gap count taken (reset); above 0: "qv-message" with
//     undelivered_notice;
//  8. the frame acted on by its first byte (handle_open_chat_frame below);
//  9. opened set, i becomes last_opened, next entry — except after a
//     verified wipe command, which ends the dispatch with `wipe` set and
//     does not move last_opened.
// Frames and lines of blobs that do not open (cover, noise, foreign
// records) are ignored. The opened plaintext is wiped after its handling.
DispatchOutcome dispatch_open_chat_frames(app::AppState& state, app::EventSink& events,
                                          const RoundChat& chat,
                                          std::optional<std::uint64_t> last_opened,
                                          std::span<const core::SlotAddress> window,
                                          const RoundMap& round, DispatchMode mode,
                                          const DispatchHooks& hooks = {});

namespace detail {

enum class FrameAction : std::uint8_t { handled, wipe };

// Step 8: acts on one opened frame of the round's contact (m = its length,
// the tag byte included; an empty frame counts as tag 0xFF). Every event
// goes through raise_in_session for the round's session; every queue and
// the session are changed only while that session is open.
//   0 text          "qv-message" with the rest as UTF-8 (ill-formed sequences
//                   replaced, core/utf8_lossy.hpp);
//   1 wipe command  wipe, when a chat was open, the session is open and the
//                   contact's slot is active with is_appointed_deputy_secret
//                   accepting the rest; otherwise handled, nothing happens;
//   2 media chunk   under partial_media: a chunk that parse_media_chunk
//                   refuses (m outside 23..3996, count above 53, index not
//                   below count) raises kBadMediaPiece; a valid one goes to
//                   reassemble_media_chunk under the contact's index (0 with
//                   no chat): "qv-log" progress line, or emit_media when
//                   complete; then, in every case, the assembler's dropped
//                   count is taken (reset) and above 0 raises
//                   dropped_media_notice;
//   3               "qv-message" kContactRemovedUs;
//   4 group control m = 1 or a second byte above 3: nothing;
//                   0 join request (m = 34 only): with a chat, the contact's
//                   requests are replaced by JoinRequest(contact, key) and
//                   "qv-join-req" raised; without, kJoinRequestUnowned;
//                   1 admission: parse_group_admission refusing:
//                   kBadAdmission; else hooks.accept_admission (else the
//                   application's own; none installed stops the process),
//                   silent on kAdmissionAlreadyTaken: its slot
//                   gives "qv-log" admitted_notice then "qv-groups-changed",
//                   its sentence "qv-error" kAdmissionFailedPrefix + it;
//                   2 "qv-message" kMemberLeft;
//                   3 member name: with a chat, when parse_member_name
//                   accepts and the user administers that group, the
//                   request of (contact, group) is replaced by the new one
//                   and "qv-message" with the name raised; otherwise nothing;
//   5 deputy        m = 33 and a chat: the slot's deputy role becomes
//                   UserIsDeputy with the 32 bytes as secret (the old one
//                   wiped), then "qv-message" kAppointedUsDeputy; it reaches
//                   the vault with the round's checkpoint save;
//   6               nothing;
//   7 removal       m = 33 and a chat: a group of that id whose
//                   administrator is the contact gives "qv-message"
//                   group_removed_notice of its slot; the group stays;
//   other, 0xFF     "qv-error" unsupported_frame_notice(tag).
FrameAction handle_open_chat_frame(app::AppState& state, app::EventSink& events,
                                   const RoundChat& chat, crypto::ByteView frame,
                                   const DispatchHooks& hooks);

}  // namespace detail
}  // namespace qv::chat
