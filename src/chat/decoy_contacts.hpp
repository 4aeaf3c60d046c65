#pragma once
// The decoy account's contacts.
//
// An account with no contact at all gives away that it exists to be shown.
// The decoy account is therefore made with a few unnamed contacts, each the
// user's side of a real pairing that ended the ordinary way and was never
// written on: a fresh invite of a throwaway peer (six fresh secrets),
// answered with fresh identity, ephemeral and write keys, the X3DH
// completed on both sides, and the contact stored exactly as a pairing
// stores it (paired_contact), its safety number marked compared as the
// user marks it after comparing. The user's side is the invitee's, the one
// that can write before the other side has: such a contact looks and
// behaves like a person the user paired with, compared numbers with, and
// who has not written yet. Whatever the user sends goes out to the relay
// like any message. The peer's side and its secrets are wiped when the
// contact is made: nobody can read those messages, and these contacts
// never write. Nothing is published while the account is made; the
// contacts only sit in the decoy's vault region, which has the same format
// as any other.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "core/account_state.hpp"
#include "core/slots.hpp"

namespace qv::chat {

inline constexpr std::size_t kDecoyContactsMin = 3;
inline constexpr std::size_t kDecoyContactsMax = 5;

// How many contacts a new decoy account gets: 3, 4 or 5, equally likely.
std::size_t decoy_contact_count();

// One contact made as a pairing at `now_unix_seconds` makes one, on the
// invitee's side, with its safety number marked compared. An error text
// only when the handshake fails, which fresh keys do not make it do.
std::expected<core::Contact, std::string> unanswered_contact(std::uint64_t now_unix_seconds);

// Puts decoy_contact_count() such contacts into the lowest Empty slots of
// `account`; answers how many went in.
std::size_t add_decoy_contacts(core::AccountState& account, std::uint64_t now_unix_seconds);

}  // namespace qv::chat
