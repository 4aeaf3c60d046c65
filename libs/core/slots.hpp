#pragma once
// The contact slot table: room for exactly 24 contacts, addressed everywhere
// by their index 0 to 23 (the page names contacts by it, group records refer
// to contacts by it).
//
// A slot is Empty, Pending (it holds the secret set of the user's open
// invite while a pairing is under way) or Active (it holds a paired
// Contact). Only Active slots are stored; a reopened account has its
// contacts in slots 0 to n−1, in their old order.
//
// Wiping: a Contact that leaves the table, or that an operation refuses,
// takes its checkpoint and deputy secret with it in wiping holders, so they
// are zeroed when released; its petname and keys are public enough to be
// released as they are. A Pending slot's six invite secrets are wiped when
// the slot is left. Every operation that takes a Contact or a secret set
// takes it by value: whether it is stored or refused, the caller's copy is
// gone (moved from) when the call returns, never left half-stored.
//
// Stored form of the table inside the account snapshot:
//   n (1 byte, 0 to 24) ‖ n contact records, in slot order
// Contact record:
//   identity key (32) ‖ X25519 key (32) ‖ [32 bytes skipped: version 2 only] ‖
//   L (u16) ‖ petname (L, UTF-8) ‖ M (u32) ‖ checkpoint (M) ‖
//   [deputy role (1) ‖ deputy secret (32): from version 4]
// The "confirmed" and safety-number flags are not in the record (the
// snapshot keeps them as bit sets by contact ordinal).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "crypto/bytes.hpp"
#include "crypto/invite.hpp"
#include "crypto/secret.hpp"

namespace qv::core {

inline constexpr std::size_t kContactSlots = 24;
inline constexpr std::size_t kMaxPetnameSize = 20;
inline constexpr std::size_t kFingerprintBytes = 6;

// Who may wipe whom.
enum class DeputyRole : std::uint8_t {
  None = 0,
  ContactIsDeputy = 1,  // the user appointed this contact: it may wipe this account
  UserIsDeputy = 2,     // this contact appointed the user: the user may wipe its account
};

enum class ContactSlotState : std::uint8_t { Empty = 0, Pending = 1, Active = 2 };

// A paired contact. Move-only: its checkpoint and deputy secret live in
// wiping holders.
struct Contact {
  // The user's name for the contact, at most 20 bytes of UTF-8 (see
  // set_truncated_name); empty when none was given.
  std::string petname;
  // The contact's stored channel; empty until the first checkpoint.
  ChannelCheckpoint checkpoint;
  // The Ed25519 and X25519 identity public keys that the invitee of this
  // pairing created for it, stored alike on both sides.
  crypto::Array<32> identity_key{};
  crypto::Array<32> dh_key{};
  // Shared with a deputy; all zero when deputy_role is None.
  crypto::Secret<32> deputy_secret;
  // A message from the contact has been opened; nothing clears it.
  bool confirmed = false;
  // The user marked the safety number as compared.
  bool sas_verified = false;
  DeputyRole deputy_role = DeputyRole::None;
};

// One slot of the table.
class ContactSlot {
 public:
  ContactSlotState state() const noexcept {
    return static_cast<ContactSlotState>(payload_.index());
  }
  bool empty() const noexcept { return state() == ContactSlotState::Empty; }
  bool active() const noexcept { return state() == ContactSlotState::Active; }
  bool pending() const noexcept { return state() == ContactSlotState::Pending; }

  // The contact of an Active slot, else null.
  Contact* contact() noexcept { return std::get_if<Contact>(&payload_); }
  const Contact* contact() const noexcept { return std::get_if<Contact>(&payload_); }
  // The open invite's secrets of a Pending slot, else null.
  crypto::InviteSecrets* pending_secrets() noexcept {
    return std::get_if<crypto::InviteSecrets>(&payload_);
  }
  const crypto::InviteSecrets* pending_secrets() const noexcept {
    return std::get_if<crypto::InviteSecrets>(&payload_);
  }

 private:
  friend std::optional<std::size_t> reserve_contact_slot(std::array<ContactSlot, kContactSlots>&,
                                                         crypto::InviteSecrets);
  friend bool activate_pending_contact(std::array<ContactSlot, kContactSlots>&, std::size_t,
                                       Contact);
  friend std::optional<std::size_t> insert_contact(std::array<ContactSlot, kContactSlots>&,
                                                   Contact);
  friend bool release_pending_slot(std::array<ContactSlot, kContactSlots>&, std::size_t);
  friend bool clear_contact_slot(std::array<ContactSlot, kContactSlots>&, std::size_t);

  // The alternatives' order is the state's value.
  std::variant<std::monostate, crypto::InviteSecrets, Contact> payload_;
};

using ContactTable = std::array<ContactSlot, kContactSlots>;

// The lowest Empty slot, tested 0, 1, ..., 23; none when all are taken.
std::optional<std::size_t> first_free_contact_slot(const ContactTable& table) noexcept;
bool has_free_contact_slot(const ContactTable& table) noexcept;

// The lowest Empty slot becomes Pending with `secrets`; its index. With no
// Empty slot, none (the secrets are wiped).
std::optional<std::size_t> reserve_contact_slot(ContactTable& table, crypto::InviteSecrets secrets);

// When `index` names a Pending slot, its secrets are wiped and it becomes
// Active with `contact`: true. Otherwise (index above 23, slot Empty or
// Active) false, the table is unchanged and the contact is wiped.
bool activate_pending_contact(ContactTable& table, std::size_t index, Contact contact);

// The lowest Empty slot becomes Active with `contact`; its index. With no
// Empty slot, none (the contact is wiped).
std::optional<std::size_t> insert_contact(ContactTable& table, Contact contact);

// When `index` names a Pending slot, its secrets are wiped and it becomes
// Empty: true. Otherwise false and nothing changes.
bool release_pending_slot(ContactTable& table, std::size_t index);

// When `index` names a slot that is not Empty, its payload (contact or
// secrets) is wiped and it becomes Empty: true. Otherwise false.
bool clear_contact_slot(ContactTable& table, std::size_t index);

// The contact at `index` when that slot is Active, else null.
Contact* contact_at(ContactTable& table, std::size_t index) noexcept;
const Contact* contact_at(const ContactTable& table, std::size_t index) noexcept;

// The first six bytes of the identity key as twelve lower-case hex digits.
std::string contact_fingerprint(const Contact& contact);

// Stores `name` in `field`, cut to at most 20 bytes: a longer name keeps the
// largest k ≤ 20 bytes such that byte k starts a character (is not a UTF-8
// continuation byte), or nothing when no byte from 20 down to 1 does. Never
// pads or refuses.
void set_truncated_name(std::string& field, std::string_view name);
// The part of `name` that set_truncated_name keeps.
std::string_view truncated_name(std::string_view name) noexcept;

// Ends the deputy relation: role None, secret zeroed.
void clear_deputy_link(Contact& contact) noexcept;

// Replaces the stored checkpoint; the old bytes are wiped.
void replace_checkpoint(Contact& contact, ChannelCheckpoint checkpoint) noexcept;

// True only when `candidate` is exactly 32 bytes, the contact is the user's
// deputy (ContactIsDeputy) and the candidate equals the deputy secret; the
// comparison is constant-time over all 32 bytes.
bool is_appointed_deputy_secret(const Contact& contact, crypto::ByteView candidate) noexcept;

// "⚠ {n} mesaj teslim edilmedi (iddia): ..." — the notice shown in a chat
// when n messages of the contact were skipped.
std::string undelivered_notice(std::uint64_t n);

// The slot table as the account snapshot stores it.

// Bytes of the count and the records of the Active slots.
std::size_t contact_records_size(const ContactTable& table) noexcept;

// Writes the count and the record of every Active slot in slot order, in
// the newest form, each petname cut as set_truncated_name cuts it. The
// writer must have room (contact_records_size).
void write_contact_records(crypto::ByteWriter& out, const ContactTable& table);

// Reads the count and the records of a snapshot of `version` (2 to 17) into
// the lowest Empty slots of `table`, in stored order, each with both flags
// false. A petname longer than 20 bytes is cut (set_truncated_name); a role
// byte other than 1 or 2 becomes None with a zero secret. Answers the slot
// index of every ordinal, or none when the count is above 24, a field runs
// past the input, a petname is not UTF-8 or the table has no room; the
// contacts read so far stay in the table (the caller discards it).
std::optional<std::vector<std::uint8_t>> read_contact_records(crypto::ByteReader& in,
                                                              std::uint8_t version,
                                                              ContactTable& table);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace qv::core
