#pragma once
// The deputy relation: a contact the user appoints may later order the
// wipe of the user's data from afar (custody/remote_wipe.hpp).
//
// The appointment is a 32-byte secret from the system's generator that both
// sides keep in the contact's record, each with its own role: the appointer
// keeps ContactIsDeputy ("they_can_wipe_me"), the deputy UserIsDeputy
// ("i_can_wipe_them"). It reaches the deputy either as a deputy frame over
// the open chat (assign_deputy), which passes the safety-number gate first,
// or face to face as a deputy link shown as a QR code (create_deputy_qr,
// accept_deputy_qr). A contact holds at most one relation; a new one in
// either direction replaces the secret and the role.
//
// Frames go only to the contact whose open chat was checked: the send
// names the chat (contact and live chat generation) it looked at, and is
// refused when that chat is no longer open. No lock is held while a frame
// is sent; the session's lock is taken only to read or store the relation.
// The secret never reaches a log, an error text or an event; the link is
// create_deputy_qr's answer by design (the page draws it as a QR code).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/application.hpp"
#include "chat/send.hpp"

namespace qv::chat {

inline constexpr std::string_view kAssignNeedsOpenChat =
    "yetki BU kişinin kanalından gider — önce onun sohbetini aç";
inline constexpr std::string_view kWipeNeedsOpenChat =
    "komut BU kişinin kanalından gider — önce onun sohbetini aç";
inline constexpr std::string_view kNotTheirDeputy = "bu kişinin vekili değilsin";
inline constexpr std::string_view kNotADeputyLink =
    "bu bir vekil atama QR'ı değil (önek/uzunluk/alfabe/kanoniklik). Davet linki ya da relay "
    "adresi bu akışa giremez.";

// assign_deputy, in this order:
//  1. the open chat is not `index`'s: kAssignNeedsOpenChat;
//  2. sas_gate: its text; a gate that passed for another chat (switched
//     meanwhile): kAssignNeedsOpenChat;
//  3. a new secret;
//  4. the deputy frame through send_framed_with for the gate's chat: its
//     text on failure, and nothing stored;
//  5. under the session's lock: no session, or a session other than the
//     one the gate passed in (locked and opened again meanwhile):
//     kAccountClosed; the slot not active: kNoContact; otherwise role
//     ContactIsDeputy and the new secret (the old one wiped), then
//     persist_session: its text on failure (the relation stays in memory
//     and reaches the disk with the next successful write).
// Null on success. The frame leaves before the relation is stored: when
// step 5 fails the contact holds a secret whose wipe command this side
// refuses.
std::expected<nlohmann::json, std::string> assign_deputy(app::Application& app,
                                                         std::uint64_t index);

// create_deputy_qr: a new secret; under the session's lock: no session:
// kAccountClosed; slot not active: kNoContact; role ContactIsDeputy and the
// new secret (replacing any earlier one), persist_session (its text on
// failure, the change kept in memory). Answers the deputy link (66
// characters). No open chat and no gate: nothing is sent.
std::expected<nlohmann::json, std::string> create_deputy_qr(app::AppState& state,
                                                            std::uint64_t index);

// accept_deputy_qr: parse_deputy_link of `qr` (kNotADeputyLink for
// anything but the exact form); under the session's lock: no session:
// kAccountClosed; slot not active: kNoContact; role UserIsDeputy and the
// link's secret, persist_session (its text on failure, the change kept in
// memory). Null on success.
std::expected<nlohmann::json, std::string> accept_deputy_qr(app::AppState& state,
                                                            std::uint64_t index,
                                                            std::string_view qr);

// clear_deputy: under the session's lock: no session: kAccountClosed; slot
// not active: kNoContact; clear_deputy_link (role None, secret zeroed) and
// persist_session, also when there was no relation. Nothing is sent: the
// contact keeps its side until it clears it too. Null on success.
std::expected<nlohmann::json, std::string> clear_deputy(app::AppState& state, std::uint64_t index);

// send_wipe_to_appointer, in this order:
//  1. the open chat is not `index`'s: kWipeNeedsOpenChat;
//  2. under the session's lock: no session: kAccountClosed; the slot not
//     active or its role not UserIsDeputy: kNotTheirDeputy; the secret is
//     copied (into a wiping holder) and the lock released;
//  3. the wipe command frame through send_framed_with for the chat of
//     step 1: its text on failure.
// Null on success. Nothing is stored: the command can be sent again.
std::expected<nlohmann::json, std::string> send_wipe_to_appointer(app::Application& app,
                                                                  std::uint64_t index);

namespace detail {

std::expected<nlohmann::json, std::string> assign_deputy(app::Application& app, std::uint64_t index,
                                                         const SendSeams& seams);
std::expected<nlohmann::json, std::string> send_wipe_to_appointer(app::Application& app,
                                                                  std::uint64_t index,
                                                                  const SendSeams& seams);

}  // namespace detail
}  // namespace qv::chat
