/*
 * Keeps the fixed-size contact table and writes and reads its records. A slot is empty, pending
 * (invite secrets stored by reserve_contact_slot) or holds a contact. A pending slot becomes a
 * contact through activate_pending_contact or goes back to empty through release_pending_slot.
 * Petnames are cut to whole characters at kMaxPetnameSize, and read_contact_records validates each
 * record and places it in the lowest free slot, reporting the slot of each record in read order.
 */
#include "core/slots.hpp"

#include <utility>

namespace qv::core {
namespace {

// Records from this version on carry a deputy role byte and a 32-byte deputy secret.
constexpr std::uint8_t kFirstVersionWithDeputy = 4;
// Version-2 records hold an extra 32-byte key after the DH key, which is skipped on reading.
constexpr std::size_t kLegacySkippedKey = 32;

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// The lowest-indexed empty slot, so reservations and inserts fill the table from the front.
std::optional<std::size_t> first_free_contact_slot(const ContactTable& table) noexcept {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].empty()) return i;
  }
  return std::nullopt;
}

bool has_free_contact_slot(const ContactTable& table) noexcept {
  return first_free_contact_slot(table).has_value();
}

std::optional<std::size_t> reserve_contact_slot(ContactTable& table,
                                                crypto::InviteSecrets secrets) {
  const auto index = first_free_contact_slot(table);
  if (!index) return std::nullopt;  // `secrets` is wiped as it goes out of scope
  // Storing the secrets makes the slot pending, not empty, so the next search passes it by.
  table[*index].payload_ = std::move(secrets);
  return index;
}

bool activate_pending_contact(ContactTable& table, std::size_t index, Contact contact) {
  // Only a pending slot can be activated; an out-of-range index or a slot that is empty or already
  // holds a contact gives false.
  if (index >= table.size() || !table[index].pending()) return false;
  table[index].payload_ = std::move(contact);  // the secret set is destroyed, and so wiped
  return true;
}

std::optional<std::size_t> insert_contact(ContactTable& table, Contact contact) {
  const auto index = first_free_contact_slot(table);
  if (!index) return std::nullopt;
  table[*index].payload_ = std::move(contact);
  return index;
}

bool release_pending_slot(ContactTable& table, std::size_t index) {
  if (index >= table.size() || !table[index].pending()) return false;
  table[index].payload_ = std::monostate{};
  return true;
}

bool clear_contact_slot(ContactTable& table, std::size_t index) {
  if (index >= table.size() || table[index].empty()) return false;
  table[index].payload_ = std::monostate{};
  return true;
}

Contact* contact_at(ContactTable& table, std::size_t index) noexcept {
  // An out-of-range index gives null instead of reading past the table.
  return index < table.size() ? table[index].contact() : nullptr;
}

const Contact* contact_at(const ContactTable& table, std::size_t index) noexcept {
  return index < table.size() ? table[index].contact() : nullptr;
}

std::string contact_fingerprint(const Contact& contact) {
  // The fingerprint is the hex of the first kFingerprintBytes of the identity key.
  return crypto::to_hex(crypto::ByteView(contact.identity_key).first(kFingerprintBytes));
}

std::string_view truncated_name(std::string_view name) noexcept {
  if (name.size() <= kMaxPetnameSize) return name;
  std::size_t keep = kMaxPetnameSize;
  while (keep > 0 && is_continuation(name[keep])) --keep;
  return name.substr(0, keep);
}

void set_truncated_name(std::string& field, std::string_view name) {
  field.assign(truncated_name(name));
}

void clear_deputy_link(Contact& contact) noexcept {
  contact.deputy_role = DeputyRole::None;
  contact.deputy_secret.wipe();
}

void replace_checkpoint(Contact& contact, ChannelCheckpoint checkpoint) noexcept {
  contact.checkpoint = std::move(checkpoint);  // the old buffer is wiped on release
}

bool is_appointed_deputy_secret(const Contact& contact, crypto::ByteView candidate) noexcept {
  if (candidate.size() != 32) return false;
  // The secret is compared in constant time before the role is checked.
  const bool equal = crypto::ct_equal(candidate, contact.deputy_secret.view());
  return equal && contact.deputy_role == DeputyRole::ContactIsDeputy;
}

std::string undelivered_notice(std::uint64_t n) {
  // The count is put into a fixed notice text that stays as it is.
  return "⚠ " + std::to_string(n) +
         " mesaj teslim edilmedi (iddia): relay silmiş, karşı tarafın gönderimi düşmüş ya da mesaj "
         "hâlâ yolda olabilir. Karşı tarafa sor.";
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // Lead bytes are limited to C2-DF, E0-EF and F0-F4, so C0, C1 and F5 and above fail at once.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return false;  // a continuation byte, an overlong lead (C0, C1) or above F4
    }
    // Fewer bytes left than the lead announces: the text is cut short.
    if (text.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if (!is_continuation(text[i + k])) return false;
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    // Refuses over-long 3- and 4-byte forms and values above U+10FFFF; over-long 2-byte forms were
    // already refused by the C2 lower bound.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    // Surrogate code points are not valid UTF-8.
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

std::size_t contact_records_size(const ContactTable& table) noexcept {
  std::size_t size = 1;
  for (const auto& slot : table) {
    if (const Contact* c = slot.contact()) {
      // A count byte, then per contact two 32-byte keys, a 2-byte name length, the cut name, a
      // 4-byte checkpoint length, the checkpoint, a role byte and the 32-byte deputy secret. A
      // 3-byte name with an empty checkpoint takes 106 bytes.
      size += 32 + 32 + 2 + truncated_name(c->petname).size() + 4 + c->checkpoint.size() + 1 + 32;
    }
  }
  return size;
}

void write_contact_records(crypto::ByteWriter& out, const ContactTable& table) {
  std::uint8_t count = 0;
  for (const auto& slot : table) count += slot.active() ? 1 : 0;
  // The record count fits in one byte and is written before the records.
  out.u8(count);
  for (const auto& slot : table) {
    const Contact* c = slot.contact();
    if (c == nullptr) continue;
    // A petname is at most 20 bytes when it was stored through
    // set_truncated_name; one put into the field directly is written cut the
    // same way, which is what reading it back would make of it anyway.
    const std::string_view name = truncated_name(c->petname);
    out.bytes(c->identity_key)
        .bytes(c->dh_key)
        .u16(static_cast<std::uint16_t>(name.size()))
        .str(name)
        .u32(static_cast<std::uint32_t>(c->checkpoint.size()))
        .bytes(c->checkpoint.view())
        .u8(static_cast<std::uint8_t>(c->deputy_role))
        .bytes(c->deputy_secret.view());
  }
}

std::optional<std::vector<std::uint8_t>> read_contact_records(crypto::ByteReader& in,
                                                              std::uint8_t version,
                                                              ContactTable& table) {
  const std::uint8_t count = in.u8();
  // A count larger than the table can hold is refused before any record is read.
  if (!in.ok() || count > kContactSlots) return std::nullopt;
  std::vector<std::uint8_t> slot_of_ordinal;
  slot_of_ordinal.reserve(count);
  for (std::uint8_t k = 0; k < count; ++k) {
    Contact c;
    c.identity_key = in.array<32>();
    c.dh_key = in.array<32>();
    // Only version 2 has the extra key, and it is skipped without being kept.
    if (version == 2) in.skip(kLegacySkippedKey);
    const std::uint16_t name_size = in.u16();
    const crypto::ByteView name = in.bytes(name_size);
    const std::uint32_t checkpoint_size = in.u32();
    const crypto::ByteView checkpoint = in.bytes(checkpoint_size);
    std::uint8_t role = 0;
    if (version >= kFirstVersionWithDeputy) {
      role = in.u8();
      in.read_into(c.deputy_secret.span());
    }
    // The reader is checked once after all reads of a record; a short input fails the whole read
    // here.
    if (!in.ok()) return std::nullopt;
    const std::string_view name_text(reinterpret_cast<const char*>(name.data()), name.size());
    // A name that is not valid UTF-8 refuses the whole read, and so does a table with no free slot
    // left. Contacts inserted before such a failure remain in the table.
    if (!is_valid_utf8(name_text)) return std::nullopt;
    set_truncated_name(c.petname, name_text);
    c.checkpoint = ChannelCheckpoint(checkpoint);
    // Only roles 1 and 2 are kept. Any other byte, or a record without a role, gives no deputy
    // role and a wiped secret.
    if (role == 1 || role == 2) {
      c.deputy_role = static_cast<DeputyRole>(role);
    } else {
      c.deputy_role = DeputyRole::None;
      c.deputy_secret.wipe();
    }
    const auto index = insert_contact(table, std::move(c));
    if (!index) return std::nullopt;
    slot_of_ordinal.push_back(static_cast<std::uint8_t>(*index));
  }
  return slot_of_ordinal;
}

}  // namespace qv::core
