/*
 * Writes and reads the account snapshot. encode_account_snapshot sizes its buffer with
 * snapshot_size, writes the fields in layout order, and stops the process if the written length
 * differs from that size, so the two must change together. Contacts go through the slot table's
 * record helpers. Every contact reference in anchors and the administrator record is turned from a
 * slot index into an ordinal by to_ordinal. decode_account_snapshot gets the ordinal-to-slot table
 * back from read_contact_records and maps references back with to_slot. The reader gates each
 * field on the version that first holds it and refuses the whole snapshot on any fault.
 */
#include "core/account_state.hpp"

#include <algorithm>

#include "platform/fatal.hpp"

namespace qv::core {
namespace {

// 1 version byte, 32 bytes of account secret and 1 contact count byte add up to 34. This is the
// least any snapshot can hold, so shorter input is refused before anything is read.
constexpr std::size_t kSnapshotHeaderSize = 34;  // version, account secret, contact count
// One version-17 anchor record, 115 bytes: slot number, administrator ordinal, wrap seed index and
// key, two send counters, two inbox cursors, control version, 32 control key bytes and chain
// value.
constexpr std::size_t kAnchorRecordSize = 1 + 1 + 8 + 32 + 8 + 8 + 8 + 8 + 1 + 32 + 8;
constexpr std::size_t kMemberSeedSize = 8 + 32;
// Sizes of the data behind the two retired markers. The reader only skips these bytes, and the
// writer always writes both markers as 0.
constexpr std::size_t kRetiredASize = 8 + 64;
constexpr std::size_t kRetiredBSize = 32;
// The relay length field is a u16, so the encoder cuts the relay to this many bytes.
constexpr std::size_t kMaxRelaySize = 0xFFFF;

// The contact reference as a stored ordinal: 255 stays, a slot index with a
// stored contact becomes its ordinal, anything else "gone".
std::uint8_t to_ordinal(std::uint8_t ref, const std::array<int, kContactSlots>& ordinal_of_slot) {
  if (ref == kContactRefSelf) return ref;
  // A slot with no stored contact keeps ordinal -1 in the table, so, like any index at or past
  // kContactSlots, it falls through to gone.
  if (ref < kContactSlots && ordinal_of_slot[ref] >= 0) {
    return static_cast<std::uint8_t>(ordinal_of_slot[ref]);
  }
  return kContactRefGone;
}

// The reverse: 255 stays, an ordinal that was placed becomes its slot index,
// anything else "gone".
std::uint8_t to_slot(std::uint8_t ref, const std::vector<std::uint8_t>& slot_of_ordinal) {
  if (ref == kContactRefSelf) return ref;
  // slot_of_ordinal has one entry per contact the reader placed. An ordinal past the stored count,
  // such as 9 with two contacts, becomes gone.
  if (ref < slot_of_ordinal.size()) return slot_of_ordinal[ref];
  return kContactRefGone;
}

// Must match the administrator branch of encode_account_snapshot byte for byte. That branch writes
// slot, wrap index, box period, roster check, seed count, 40 bytes per seed, presence byte, an
// optional 32-byte secret, the contact count and one byte per member contact.
std::size_t admin_record_size(const AdminGroupRecord& a) {
  return 1 + 8 + 8 + 4 + 1 + kMemberSeedSize * a.member_wrap_seeds.size() + 1 +
         (a.ctrl_secret ? 32 : 0) + 1 + a.member_contacts.size();
}

// Exact length of the version-17 snapshot for this state. encode_account_snapshot allocates
// exactly this much and stops the process on any mismatch. A new state gives 34 + 2 + 4 + 4 + 1 +
// 1 + 2 + 16 = 64 bytes.
std::size_t snapshot_size(const AccountState& s) {
  std::size_t size = 1 + 32 + contact_records_size(s.contacts);
  // The relay counts only up to 65535 bytes, the same cut the encoder applies when writing it.
  size += 2 + std::min(s.relay.size(), kMaxRelaySize) + 4 + 4;
  size += 1 + kAnchorRecordSize * s.groups.size();
  size += 1 + (s.admin_group ? admin_record_size(*s.admin_group) : 0);
  // Anchor count and administrator presence are counted above. These are the two retired marker
  // bytes, always written as 0, then one u32 generation per group slot.
  size += 1 + 1 + 4 * kGroupSlots;
  return size;
}

}  // namespace

AccountState new_account_state(crypto::Key32 account_secret) {
  AccountState s;
  s.account_secret = crypto::Secret<32>(account_secret);
  return s;
}

void set_relay_address(AccountState& state, std::string_view relay) { state.relay.assign(relay); }

crypto::SecretBytes encode_account_snapshot(const AccountState& state) {
  // The buffer is allocated at the computed size and the writer fills it in place. The length
  // check at the end catches any drift between this size and the field writes.
  crypto::SecretBytes out(snapshot_size(state));
  crypto::ByteWriter w(out.span());
  w.u8(kSnapshotVersion).bytes(state.account_secret.view());
  write_contact_records(w, state.contacts);

  std::array<int, kContactSlots> ordinal_of_slot;
  ordinal_of_slot.fill(-1);
  std::uint32_t confirmed = 0, verified = 0;
  int ordinal = 0;
  // Ordinals count the slots holding a contact, in slot order. With contacts in slots 3 and 7,
  // those get ordinals 0 and 1, and bits 0 and 1 of both bitmaps describe them.
  for (std::size_t i = 0; i < kContactSlots; ++i) {
    const Contact* c = state.contacts[i].contact();
    if (c == nullptr) continue;
    if (c->confirmed) confirmed |= 1u << ordinal;
    if (c->sas_verified) verified |= 1u << ordinal;
    ordinal_of_slot[i] = ordinal++;
  }

  // Cut to the u16 limit so the length field matches the bytes written. A 70000-byte relay is
  // stored as its first 65535 bytes.
  const std::string_view relay =
      std::string_view(state.relay).substr(0, std::min(state.relay.size(), kMaxRelaySize));
  w.u16(static_cast<std::uint16_t>(relay.size())).str(relay).u32(confirmed).u32(verified);

  w.u8(static_cast<std::uint8_t>(state.groups.size()));
  for (const GroupAnchor& a : state.groups) {
    // With control version none, 32 zero bytes are stored instead of control_key. The decoder also
    // drops a key behind version none, so decoding and encoding again gives the same bytes.
    const bool has_key = a.control_header.version != kControlVersionNone;
    // The media send counter comes before the message one, but the message inbox cursor comes
    // before the media one. The reader keeps the same order.
    w.u8(a.slot_number)
        .u8(to_ordinal(a.admin_contact, ordinal_of_slot))
        .u64(a.wrap_seed.index())
        .bytes(a.wrap_seed.key())
        .u64(a.send_counters[kInboxMedia])
        .u64(a.send_counters[kInboxMessages])
        .u64(a.inbox_cursors[kInboxMessages])
        .u64(a.inbox_cursors[kInboxMedia])
        .u8(a.control_header.version);
    if (has_key) {
      w.bytes(a.control_header.control_key.view());
    } else {
      w.fill(32, 0);
    }
    w.u64(a.chain_value);
  }

  w.u8(state.admin_group ? 1 : 0);
  if (const auto& a = state.admin_group) {
    w.u8(a->slot_number)
        .u64(a->wrap_index)
        .u64(a->box_period)
        .u32(a->roster_check)
        .u8(static_cast<std::uint8_t>(a->member_wrap_seeds.size()));
    for (const crypto::OnionRotation& seed : a->member_wrap_seeds) {
      w.u64(seed.index()).bytes(seed.key());
    }
    w.u8(a->ctrl_secret ? 1 : 0);
    if (a->ctrl_secret) w.bytes(a->ctrl_secret->view());
    w.u8(static_cast<std::uint8_t>(a->member_contacts.size()));
    for (std::uint8_t ref : a->member_contacts) w.u8(to_ordinal(ref, ordinal_of_slot));
  }

  w.u8(0).u8(0);  // the retired markers
  for (std::uint32_t g : state.group_generations) w.u32(g);
  // Any disagreement between snapshot_size and the writes above stops the process rather than
  // returning a short or overlong snapshot.
  if (w.written() != out.size()) qv::fatal("anlık görüntü boyu tutmuyor");
  return out;
}

std::optional<AccountState> decode_account_snapshot(crypto::ByteView snapshot) {
  // The smallest valid snapshot is a version-2 one with no contacts, 34 bytes. Anything shorter is
  // refused before reading.
  if (snapshot.size() < kSnapshotHeaderSize) return std::nullopt;
  crypto::ByteReader r(snapshot);
  const std::uint8_t version = r.u8();
  if (version < kOldestSnapshotVersion || version > kSnapshotVersion) return std::nullopt;
  AccountState state;
  r.read_into(state.account_secret.span());

  const auto placed = read_contact_records(r, version, state.contacts);
  if (!placed) return std::nullopt;
  // slot_of_ordinal[i] is the slot the i-th stored contact was placed in; its size is the number
  // of stored contacts.
  const std::vector<std::uint8_t>& slot_of_ordinal = *placed;

  if (version >= 5) {
    const crypto::ByteView relay = r.bytes(r.u16());
    if (!r.ok()) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(relay.data()), relay.size());
    if (!is_valid_utf8(text)) return std::nullopt;
    state.relay.assign(text);
  }
  // Versions without the bitmaps read as 0, which leaves every contact unconfirmed and unverified.
  const std::uint32_t confirmed = version >= 6 ? r.u32() : 0;
  const std::uint32_t verified = version >= 14 ? r.u32() : 0;
  // Only bits below the contact count are used. A stray bit, such as bit 5 with two contacts, is
  // dropped.
  for (std::size_t i = 0; i < slot_of_ordinal.size(); ++i) {
    Contact* c = contact_at(state.contacts, slot_of_ordinal[i]);
    c->confirmed = (confirmed >> i) & 1;
    c->sas_verified = (verified >> i) & 1;
  }

  if (version >= 7) {
    const std::uint8_t count = r.u8();
    // Checked before the loop. Five anchors fail here even when their slot numbers also repeat.
    if (count > kGroupSlots) return std::nullopt;
    std::array<bool, kGroupSlots> seen{};
    for (std::uint8_t k = 0; k < count; ++k) {
      // Before version 8 there is no slot number field, so an anchor's slot number is its position
      // in the list.
      const std::uint8_t slot_number = version >= 8 ? r.u8() : k;
      const std::uint8_t admin = r.u8();
      const std::uint64_t epoch = r.u64();
      const crypto::Array<32> wrap_key = r.array<32>();
      GroupAnchor a(crypto::OnionRotation(wrap_key, epoch));
      a.slot_number = slot_number;
      a.admin_contact = to_slot(admin, slot_of_ordinal);
      if (version >= 10) a.send_counters[kInboxMedia] = r.u64();
      a.send_counters[kInboxMessages] = r.u64();
      if (version >= 8) {
        a.inbox_cursors[kInboxMessages] = r.u64();
        a.inbox_cursors[kInboxMedia] = r.u64();
      }
      if (version >= 12) {
        a.control_header.version = r.u8();
        const crypto::ByteView key = r.bytes(32);
        // The 32 key bytes are always read to keep the reader in step. They are kept only when the
        // control version is not none, so a key behind version 0 is discarded.
        if (!r.ok() || a.control_header.version > kControlVersionMax) return std::nullopt;
        if (a.control_header.version != kControlVersionNone) {
          a.control_header.control_key = crypto::Secret<32>(key.first<32>());
        }
      }
      if (version >= 17) a.chain_value = r.u64();
      if (!r.ok()) return std::nullopt;
      // The slot number indexes four-entry tables (the generations, the
      // group sessions); a number out of range or used twice would make two
      // groups share keys or state.
      if (slot_number > kMaxGroupSlotNumber || seen[slot_number]) return std::nullopt;
      seen[slot_number] = true;
      state.groups.push_back(std::move(a));
    }
  }

  if (version >= 8) {
    const std::uint8_t present = r.u8();
    if (!r.ok() || present > 1) return std::nullopt;
    if (present == 1) {
      AdminGroupRecord a;
      a.slot_number = r.u8();
      a.wrap_index = r.u64();
      a.box_period = r.u64();
      a.roster_check = r.u32();
      const std::uint8_t seeds = r.u8();
      // The seed count and slot number are checked before any seed is read, so reserve never asks
      // for more than kMaxGroupMembers entries.
      if (!r.ok() || seeds > kMaxGroupMembers || a.slot_number > kMaxGroupSlotNumber) {
        return std::nullopt;
      }
      a.member_wrap_seeds.reserve(seeds);
      for (std::uint8_t k = 0; k < seeds; ++k) {
        const std::uint64_t index = r.u64();
        const crypto::Array<32> key = r.array<32>();
        a.member_wrap_seeds.emplace_back(key, index);
      }
      if (version >= 16) {
        if (r.u8() == 1) {
          crypto::Secret<32> secret;
          r.read_into(secret.span());
          a.ctrl_secret = std::move(secret);
        }
        const std::uint8_t contacts = r.u8();
        if (!r.ok() || contacts > kMaxGroupMembers) return std::nullopt;
        const crypto::ByteView refs = r.bytes(contacts);
        if (!r.ok()) return std::nullopt;
        // Member references go from ordinals back to slots. Unknown ordinals become gone and 255
        // stays as it is.
        for (std::uint8_t ref : refs) a.member_contacts.push_back(to_slot(ref, slot_of_ordinal));
      }
      if (!r.ok()) return std::nullopt;
      state.admin_group = std::move(a);
    }
  }

  // A marker of 1 means its retired bytes follow. They are skipped unread, and their contents are
  // never restored.
  if (version >= 9 && r.u8() == 1) r.skip(kRetiredASize);
  if (version >= 11 && r.u8() == 1) r.skip(kRetiredBSize);
  if (version >= 12) {
    for (std::uint32_t& g : state.group_generations) g = r.u32();
  }
  // Trailing bytes refuse the snapshot, so a snapshot extended by even one byte is never accepted.
  if (!r.at_end()) return std::nullopt;
  // Only a version-2 input sets this flag; versions 3 and later leave it false.
  state.legacy_snapshot = version == 2;
  return state;
}

}  // namespace qv::core
