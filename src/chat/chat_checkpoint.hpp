#pragma once
// The chat checkpoint: the open chat's channel copied into its contact's
// stored checkpoint and written to the vault.
//
// The live channel changes with every record sealed or opened; what
// survives a lock, an exit or a crash is the checkpoint inside the
// contact's record, which reaches the disk only through persist_session.
// A record is published only after the state that sealed it is on disk, so
// a message key is never used twice after a restart.
//
// Every save holds the live chat's lock from the encoding until the vault
// is written (the live chat, then the session: the one order that allows
// it). Two things follow: saves finish in the order they encoded, so an
// older state never overwrites a newer one; and the checkpoint is filed
// under the contact index the live chat itself carries, so a chat switched
// meanwhile can never receive another contact's channel.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/cell.hpp"
#include "app/event_sink.hpp"
#include "core/slots.hpp"
#include "crypto/secret.hpp"

namespace qv::chat {

using LiveChatCell = app::Cell<std::optional<app::LiveChat>, std::timed_mutex>;

// The warning raised when the vault could not be written; the vault's
// error follows it.
inline constexpr std::string_view kChatNotSaved =
    "sohbet diske yazılamadı — restart'ta bu mesaj kaybolabilir: ";

// Test pause points: `at` is called with the point's name at each of them
// (empty in production). Tests use it to hold a path at a point while
// another runs.
struct ChatHooks {
  std::function<void(std::string_view)> at;
  void operator()(std::string_view point) const {
    if (at) at(point);
  }
};

// The points of a save: after the channel was encoded, while the live
// chat's lock is held and before the session's is taken.
inline constexpr std::string_view kPointSaveEncoded = "save.encoded";

// What one save did.
struct ChatSave {
  // The checkpoint was stored in the contact and the vault written.
  bool stored = false;
  // The session the checkpoint was stored in (its generation), when it was
  // stored in memory.
  std::optional<std::uint64_t> session;
  // The vault's error when the write failed (the checkpoint then stays in
  // memory only, and the vault keeps the previous one).
  std::optional<std::string> vault_error;
};

// Saves the open chat while the caller holds the live chat's lock (the
// send pipeline seals and saves in one hold; installing a chat saves the
// one it replaces). Encodes the channel (which moves its chains up to
// their cursors), then, under the session's lock: nothing when no session
// is open, when the live chat was asked to empty itself at its release (a
// session lock ran meanwhile), or when its contact index names no active
// slot; otherwise the old checkpoint is wiped and replaced and persist_session runs before
// the session's lock is released. Raises nothing: the caller hands the
// result to report_chat_save once it has let go of the live chat.
ChatSave save_live_chat(app::LiveChat& live, app::AppState& state, const ChatHooks& hooks = {});

// Raises "qv-error" with kChatNotSaved and the vault's error when the save
// failed to write the vault, unless the session it was stored in has ended
// meanwhile (nothing of a session reaches the page after its lock).
void report_chat_save(app::AppState& state, app::EventSink& events, const ChatSave& save);

// The newest state of a closed chat, as every road that takes it over
// (opening the chat, a frame sealed on the checkpoint, the farewell of a
// deletion) must see it: the stored checkpoint, or the sweep's hand-over
// when its base is that checkpoint. The sweep keeps what it read for a
// closed chat in the hand-over without saving; a seal on the stored
// checkpoint behind it would read those records again (texts shown twice,
// requests taken twice) or find no send chain the hand-over already holds.
struct ClosedChatState {
  // The contact's stored checkpoint when it was read.
  crypto::SecretBytes stored;
  // The hand-over's newer state when its base is `stored`; else a copy of
  // `stored`.
  crypto::SecretBytes newest;
  // Whether `newest` came from the hand-over.
  bool handed = false;
};

// Reads the newest state of contact `index`'s closed chat. The caller holds
// the session's lock (deferred_checkpoints is taken inside it).
ClosedChatState newest_closed_state(app::AppState& state, std::uint8_t index,
                                    const core::Contact& contact);

// Takes a closed chat's state over: when the contact's newest state is
// still `from` (the stored checkpoint and the hand-over as they were read),
// `advanced` (a state that grew from `from.newest`, or `from.newest`
// itself) replaces the checkpoint, the old bytes wiped, and the sweep's
// hand-over for the contact is dropped, since what it held is inside
// `advanced` now; true. Otherwise nothing changes; false (the checkpoint
// moved, or the sweep filed a newer hand-over, since it was read). The
// caller holds the session's lock and writes the vault itself.
bool take_closed_state(app::AppState& state, std::uint8_t index, core::Contact& contact,
                       const ClosedChatState& from, crypto::SecretBytes advanced);

// persist_channel: waits for the live chat's lock; with a chat open,
// save_live_chat; releases; report_chat_save. True when the checkpoint was
// stored and the vault written; false with no chat open, no session, an
// index that names no active contact (all without an event), or a failed
// write (with the warning).
bool persist_channel(app::AppState& state, app::EventSink& events, const ChatHooks& hooks = {});

}  // namespace qv::chat
