#pragma once
// What a received frame shows on the page, and the requests it queues for
// the group commands: the payloads of "qv-message" and "qv-media", the
// media line, and the small list operations on join and name-change
// requests. Shared by the open chat's frame dispatch and the background
// sweep, so a line reads the same whichever of them opened it.
//
// Events: nothing here checks whose session an event belongs to; the
// callers raise through raise_in_session (app/notices.hpp), which drops
// what a session that has ended would still say. Cells: the operations that
// queue or store something take the session it belongs to (its
// generation) and change nothing once that session has ended; each takes
// its cell's lock alone.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/cell_records.hpp"
#include "app/event_sink.hpp"
#include "core/frame.hpp"
#include "core/group_session.hpp"
#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"

namespace qv::chat {

// The "qv-media" kinds and the "qv-error" lines of media that cannot be
// shown; the sizes are whole KiB, rounded down.
inline constexpr std::string_view kMediaKindImage = "image";
inline constexpr std::string_view kMediaKindAudio = "audio";

// mesaj_yuku: the "qv-message" payload {"index": the contact slot index, or
// null when no chat was active, "text": the line}.
nlohmann::json mesaj_yuku(std::optional<std::uint8_t> index, std::string_view text);

// The byte as two lower-case hexadecimal digits.
std::string hex_byte(std::uint8_t b);

// Standard Base64 (RFC 4648 alphabet, the last group padded with "=").
std::string base64_encode(crypto::ByteView bytes);

// emit_media: raises, for media of kind `kind` from `index`:
//   1 (a photo, JPEG)     "qv-media" {index, "image", "data:image/jpeg;base64,…",
//                         "fotoğraf · {KB} KB"}
//   2 (a voice note) whose type sniff_audio_mime recognises
//                         "qv-media" {index, "audio", "data:{mime};base64,…",
//                         "ses kaydı · {KB} KB · ⚠️ hoparlörden çalar"}
//   2, type not recognised
//                         "qv-error" "{KB} KB'lik bir ses kaydı geldi ama biçimi tanınmadı,
//                         çalınmadı"
//   any other             "qv-error" "{KB} KB'lik bilinmeyen tipte (0x{kk}) bir medya geldi ve
//                         gösterilmedi"
// The bytes are wiped when it returns (the payload's copy belongs to the
// page).
void emit_media(app::EventSink& events, std::optional<std::uint8_t> index,
                crypto::SecretBytes bytes, std::uint8_t kind);

// Removes every request of `contact`, the others keeping their order.
void drop_join_requests_from(std::vector<app::JoinRequest>& requests, std::uint64_t contact);

// Removes the request of (`contact`, `group_id`), the others keeping their
// order.
void drop_name_change_request(std::vector<app::NameChangeRequest>& requests, std::uint64_t contact,
                              crypto::View<32> group_id);

// Whether a group with `group_id` is held that the user administers.
bool is_admin_of_group(std::span<const core::GroupSession> groups, crypto::View<32> group_id);

// The cell operations of a received frame, for the session of generation
// `session` and the contact in slot `contact`. Each answers whether it did
// its work; none of them raises anything.

// A join request: under join_requests, the contact's earlier requests are
// replaced by one with the requester's 32-byte group key.
bool queue_join_request(app::AppState& state, std::uint64_t session, std::uint8_t contact,
                        crypto::View<32> key);

// A member's new name for a group the user administers (checked under
// group_sessions, released before name_change_requests is taken): the
// request of (contact, group) is replaced. False when the user does not
// administer that group.
bool queue_name_change(app::AppState& state, std::uint64_t session, std::uint8_t contact,
                       const core::MemberName& name);

// The contact appointed the user as its deputy: under session, the slot's
// role becomes UserIsDeputy and the 32 bytes its secret (the old one
// wiped). False when the slot is not active.
bool store_deputy_appointment(app::AppState& state, std::uint64_t session, std::uint8_t contact,
                              crypto::View<32> secret);

// A wipe command whose secret is the one the user gave this contact as
// deputy (checked under session; false once the session has ended).
bool is_verified_wipe(app::AppState& state, std::uint64_t session, std::uint8_t contact,
                      crypto::ByteView secret);

// The local slot of the group with `group_id` whose administrator is the
// contact, read under group_sessions; none when no such group is held.
std::optional<std::uint8_t> removed_group_slot(app::AppState& state, std::uint8_t contact,
                                               crypto::ByteView group_id);

}  // namespace qv::chat
