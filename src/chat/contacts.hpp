#pragma once
// The contact list and the small contact commands: listing the paired
// contacts, leaving the open chat, naming a contact, and recording that a
// contact's safety number was compared.
//
// Everything here works on the open session only: with the account locked
// the list is empty and the commands that change a contact refuse, so a
// session opened later (perhaps the decoy account) never sees a contact of
// the one before. A change to a contact is written to the vault before the
// command answers, under the session's lock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/event_sink.hpp"
#include "chat/chat_checkpoint.hpp"
#include "core/slots.hpp"

namespace qv::chat {

// The label of a contact without a petname: this prefix and its
// fingerprint.
inline constexpr std::string_view kUnnamedContactPrefix = "kişi-";

// The deputy role as the page reads it.
inline constexpr std::string_view kDeputyTheyCanWipeMe = "they_can_wipe_me";
inline constexpr std::string_view kDeputyICanWipeThem = "i_can_wipe_them";
inline constexpr std::string_view kDeputyNone = "none";

// "ad çok uzun ({bytes} bayt) — en çok 20 bayt. ..." — the refusal of a
// petname longer than the vault keeps.
std::string petname_too_long_text(std::size_t bytes);

// One step through the slot table: the entry of the first Active slot at
// or after `from`, and the slot number after it; none when no Active slot
// is left. The entry is the JSON object the page draws:
//   index        the slot number
//   label        the petname, or kUnnamedContactPrefix + fingerprint when
//                the petname is empty
//   fingerprint  contact_fingerprint
//   resumable    a non-empty checkpoint is stored (the chat can be reopened)
//   confirmed    a frame from the contact has been opened
//   sas_verified the safety number was marked as compared
//   deputy       kDeputyTheyCanWipeMe when the user appointed the contact,
//                kDeputyICanWipeThem when the contact appointed the user,
//                kDeputyNone otherwise
struct ContactEntryStep {
  nlohmann::json entry;
  std::size_t next = 0;
};
std::optional<ContactEntryStep> next_contact_entry(const core::ContactTable& table,
                                                   std::size_t from);

// list_contacts: the entries of the open session's Active slots in slot
// order (Empty and Pending slots skipped), read in one hold of the
// session's lock so the list is one consistent picture; an empty array
// when no account is unlocked.
nlohmann::json list_contacts(app::AppState& state);

// The pause point of a close: its save is done, the chat not yet dropped
// (the live chat's lock is held).
inline constexpr std::string_view kPointCloseSaved = "close.saved";

// close_contact: leaves the open chat. With no chat index held: null, and
// nothing is touched. Otherwise, in one hold of the live chat's lock
// (waited for without a limit, no other lock held meanwhile): the open
// chat is saved (save_live_chat), the live chat emptied (its channel keys
// wiped) and active_chat cleared; so no seal can come between the save and
// the drop. A failed save is reported (report_chat_save) once the lock is
// released and does not change the answer: null. The contact and its
// stored checkpoint stay; open_contact reopens the chat.
nlohmann::json close_contact(app::AppState& state, app::EventSink& events,
                             const ChatHooks& hooks = {});

// set_petname, in this order:
//  1. `name` longer than 20 bytes (bytes, not characters):
//     petname_too_long_text, before any lock is taken;
//  2. no session: kAccountClosed;
//  3. index above 23 or the slot not Active: kNoContact;
//  4. the name is stored as given (no trimming; empty allowed) and the
//     vault written; when the write fails the old name is put back and the
//     vault's error is the answer, so memory and vault agree on the name.
// Null on success.
std::expected<nlohmann::json, std::string> set_petname(app::AppState& state, std::uint64_t index,
                                                       std::string_view name);

// mark_sas_verified, in this order:
//  1. no session: kAccountClosed;
//  2. index above 23 or the slot not Active: kNoContact;
//  3. flag already set: null, nothing written (the vault file stays byte
//     for byte as it was);
//  4. otherwise the flag is set and the vault written: null, or the
//     vault's error. After a failed write the flag stays set in memory:
//     the user did compare the number, and the next successful write (a
//     send writes the account before its record leaves) stores it.
// Whether the contact's chat is open plays no part.
std::expected<nlohmann::json, std::string> mark_sas_verified(app::AppState& state,
                                                             std::uint64_t index);

}  // namespace qv::chat
