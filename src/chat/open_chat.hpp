#pragma once
// Opening a chat: the one paired contact whose channel lives in memory.
//
// Only the open chat has a live channel and is polled by the open-chat
// receive loop; every other contact is served by the background sweep,
// which keeps what it receives for a closed chat in memory (a newer
// channel state, chat lines) until that chat is opened. open_contact
// adopts such a state, restores the contact's channel from its stored
// checkpoint, saves the chat it replaces and installs the new one, and
// hands the page the lines that waited.
//
// Installing a chat (here and at the end of a pairing) happens in one hold
// of the live chat's lock: the replaced chat is saved under its own contact
// index, the new one goes in with the next chat generation, and active_chat
// is set, so nobody who holds the live chat's lock sees one without the
// other. Opening the chat that is already open leaves it as it is: its live
// channel is ahead of the stored checkpoint (records sealed or opened since
// the last save), and going back to the checkpoint would reuse message keys.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "chat/chat_checkpoint.hpp"
#include "chat/chat_texts.hpp"
#include "core/channel.hpp"
#include "crypto/secret.hpp"

namespace qv::chat {

inline constexpr std::string_view kChatNeedsTor =
    "önce Tor'u başlat — Tor olmadan bu sohbette mesaj alınamaz";
inline constexpr std::string_view kNoContact = "kişi yok";
inline constexpr std::string_view kNoCheckpointYet =
    "bu kişiyle henüz sohbet başlamadı (checkpoint yok)";
inline constexpr std::string_view kChannelNotRestored = "kanal geri yüklenemedi";
inline constexpr std::string_view kLockedBeforeOpen = "oturum kilitlendi — sohbet açılmadı";
// How often an opening restores again when the stored checkpoint moved
// between its restore and its install.
inline constexpr int kOpenRestoreTurns = 8;

// The pause points of an opening: after the channel was restored (no lock
// held), and just after the live chat's lock was taken for the install.
inline constexpr std::string_view kPointOpenRestored = "open.restored";
inline constexpr std::string_view kPointInstallLocked = "install.locked";

// What install_chat did.
enum class Installed : std::uint8_t {
  installed,      // the new chat is open; the replaced one was saved
  already_open,   // this contact's chat was open: left as it was, the new channel dropped
  session_ended,  // the session is not the one given: nothing changed, the channel dropped
  stale,          // the closed chat's state is no longer the one restored: nothing changed
  not_saved,      // the sweep's hand-over could not be written: nothing changed
};

// Installs `channel` as the open chat of contact `index` (0 to 23) in the
// session of generation `session`, in one hold of the live chat's lock:
//  - when that session is no longer open: session_ended;
//  - when the open chat is this contact's and `keep_open` is set:
//    already_open;
//  - with `restored_from` (the closed chat's state the channel was restored
//    from, newest_closed_state), the contact's newest state is read again
//    under the session's lock: when it changed (a frame was sealed on the
//    closed chat's checkpoint, or the sweep filed a newer state, since the
//    restore), stale, and nothing changes: installing the older channel
//    would seal again in slots already used or read records twice. When it
//    came from the sweep's hand-over, the hand-over is adopted
//    (take_closed_state) and the vault written; a failed write puts the
//    old checkpoint back, answers not_saved and puts persist_session's
//    text into `adopt_error`;
//  - active_chat becomes `index` in that same hold of the session's lock,
//    so the sweep, which files for a closed chat only in a hold where the
//    chat is not the active one, can never file between the adoption and
//    the install;
//  - otherwise the chat open now is saved (save_live_chat), unless it is
//    filed under `index` itself (then it is a stale chat of a contact that
//    left the slot, and its state must not overwrite the new contact's);
//    the new chat goes in with chat_generation + 1; installed. A session
//    lock that happened during the install is undone before the lock is
//    let go (live chat and active_chat emptied) and answers session_ended.
// A failed save of the replaced chat is reported (report_chat_save) after
// the live chat's lock is released and does not stop the install.
Installed install_chat(app::AppState& state, app::EventSink& events, std::uint8_t index,
                       core::Channel channel, std::uint64_t session, bool keep_open,
                       const ChatHooks& hooks = {}, const ClosedChatState* restored_from = nullptr,
                       std::string* adopt_error = nullptr);

// Marks the receive loops as started, by one atomic exchange, and starts
// them for the one caller that found them not started (true for it):
// app::start_receive_loops_once.
bool claim_receive_loops(app::AppState& state);

// open_contact (argument index), in this order, each failure answering its
// sentence:
//  1. no Tor process in tor_cell: kChatNeedsTor;
//  2. neither the built-in default relay nor a saved relay: kSaveRelayFirst;
//  3. no session: kAccountClosed; index above 23 or slot not active:
//     kNoContact; no stored checkpoint: kNoCheckpointYet; the newest state
//     (newest_closed_state: the sweep's hand-over when its base is the
//     stored checkpoint) does not restore: kChannelNotRestored; each of the
//     last three drops the sweep's hand-over;
//  4. install_chat with that state, keeping an open chat of the same
//     contact as it is: session_ended answers kLockedBeforeOpen; not_saved
//     answers persist_session's text (the old checkpoint back in memory,
//     the hand-over gone); stale goes back to step 3 (at most
//     kOpenRestoreTurns times, then kChannelNotRestored);
//  5. (the previous chat was saved by the install)
//  6. claim_receive_loops;
//  7. "qv-resumed" {index, fp}, then one "qv-message" {index, text} per
//     waiting line of unread_texts (removed), in their order, raised under
//     that cell's lock; nothing is raised once the session has ended;
//  8. null.
std::expected<nlohmann::json, std::string> open_contact(app::AppState& state,
                                                        app::EventSink& events,
                                                        std::uint64_t index);

namespace detail {

struct OpenSeams {
  ChatHooks hooks;
  // The built-in default relay (tests take it away).
  std::optional<std::string_view> default_relay;
};

std::expected<nlohmann::json, std::string> open_contact(app::AppState& state,
                                                        app::EventSink& events, std::uint64_t index,
                                                        const OpenSeams& seams);

}  // namespace detail
}  // namespace qv::chat
