#pragma once
// The decoy account's contacts.
//
// An account with no contact at all gives away that it exists to be shown.
// The decoy account is therefore made with a few unnamed contacts, each
// made exactly as a pairing makes one: a fresh invite (six fresh secrets),
// answered with fresh identity, ephemeral and write keys, the X3DH
// completed on both sides, and the channel of one side (drawn at random,
// as a real account holds contacts it invited and contacts that invited
// it) kept in an Active slot with no petname, no deputy and neither flag
// set. The other side is dropped: nobody holds it, so these contacts never
// write. Nothing is published anywhere; the contacts only sit in the
// decoy's vault region, which has the same format as any other.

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
// side `as_invitee` names (the invitee can send at once; the inviter only
// after a first message, which never comes). An error text only when the
// handshake fails, which fresh keys do not make it do.
std::expected<core::Contact, std::string> unanswered_contact(std::uint64_t now_unix_seconds,
                                                             bool as_invitee);

// Puts decoy_contact_count() such contacts, each on a side drawn at random,
// into the lowest Empty slots of `account`; answers how many went in.
std::size_t add_decoy_contacts(core::AccountState& account, std::uint64_t now_unix_seconds);

}  // namespace qv::chat
