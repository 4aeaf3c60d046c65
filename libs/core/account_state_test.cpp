/*
 * Tests the snapshot reader and writer. A hand-built Fixture is serialised by build field by
 * field, gated on version as the layout says and independent of the encoder, so every readable
 * version from 2 to 17 can be produced. full_fixture fills it with recognisable values and
 * oddities, and expect_full_fixture states what each version must decode to. Other tests spoil one
 * field at a time, cut or extend the bytes, and round-trip states through encode and decode. One
 * test builds the largest allowed account and checks that it seals into one vault region.
 */
#include "core/account_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/channel.hpp"
#include "crypto/vault.hpp"
#include "crypto/wauth.hpp"
#include "crypto/x25519.hpp"
#include "platform/random.hpp"

namespace qv::core {
namespace {

using crypto::Array;
using crypto::Bytes;
using crypto::ByteWriter;

// A 32-byte array with every byte set to v, so each field is easy to pick out in a hex comparison.
Array<32> filled(std::uint8_t v) {
  Array<32> a;
  a.fill(v);
  return a;
}

// Comparisons go through hex strings so that failures print readable bytes.
std::string hex(crypto::ByteView b) { return crypto::to_hex(b); }

// ---------------------------------------------------------------------------
// Snapshots written by hand from the layout, field by field, for any version.

struct FxContact {
  // Raw fields of one contact record as the layout stores them. role is a plain byte, so unknown
  // values such as 7 can be written.
  Array<32> identity_key, dh_key;
  std::string petname;
  Bytes checkpoint;
  std::uint8_t role;
  Array<32> deputy_secret;
};

// Fields of one anchor record in layout order. admin is an ordinal, and control_key is written
// even behind control version 0.
struct FxAnchor {
  std::uint8_t slot_number, admin;
  std::uint64_t epoch;
  Array<32> wrap_key;
  std::uint64_t media_send, message_send, message_cursor, media_cursor;
  std::uint8_t control_version;
  Array<32> control_key;
  std::uint64_t chain_value;
};

// Administrator record fields. ctrl_flag is written exactly as given, and ctrl_secret follows only
// when the flag is 1.
struct FxAdmin {
  std::uint8_t slot_number;
  std::uint64_t wrap_index, box_period;
  std::uint32_t roster_check;
  std::vector<std::pair<std::uint64_t, Array<32>>> seeds;
  std::uint8_t ctrl_flag;
  Array<32> ctrl_secret;
  std::vector<std::uint8_t> member_contacts;
};

// A whole snapshot. Fields that a version lacks are simply not written by build. Counts are
// written as one byte each, so tests can write more entries than the reader allows.
struct Fixture {
  std::uint8_t version = kSnapshotVersion;
  Array<32> account_secret = filled(0x11);
  std::vector<FxContact> contacts;
  std::string relay;
  std::uint32_t confirmed = 0, verified = 0;
  std::vector<FxAnchor> anchors;
  std::optional<FxAdmin> admin;
  std::uint8_t marker_a = 0, marker_b = 0;
  std::array<std::uint32_t, 4> generations{};
};

// Uses a growing ByteWriter rather than a buffer of fixed size, so any count a test sets is
// written in full, even one over a limit.
Bytes build(const Fixture& f) {
  const unsigned v = f.version;
  ByteWriter w;
  // The contact count byte sits right after the 32-byte secret. Together with the version byte
  // they make the 34-byte minimum.
  w.u8(f.version).bytes(f.account_secret).u8(static_cast<std::uint8_t>(f.contacts.size()));
  for (const auto& c : f.contacts) {
    w.bytes(c.identity_key).bytes(c.dh_key);
    if (v == 2) w.fill(32, 0x5A);  // the dropped field
    w.u16(static_cast<std::uint16_t>(c.petname.size())).str(c.petname);
    w.u32(static_cast<std::uint32_t>(c.checkpoint.size())).bytes(c.checkpoint);
    if (v >= 4) w.u8(c.role).bytes(c.deputy_secret);
  }
  if (v >= 5) w.u16(static_cast<std::uint16_t>(f.relay.size())).str(f.relay);
  if (v >= 6) w.u32(f.confirmed);
  if (v >= 14) w.u32(f.verified);
  if (v >= 7) {
    w.u8(static_cast<std::uint8_t>(f.anchors.size()));
    for (const auto& a : f.anchors) {
      if (v >= 8) w.u8(a.slot_number);
      w.u8(a.admin).u64(a.epoch).bytes(a.wrap_key);
      if (v >= 10) w.u64(a.media_send);
      w.u64(a.message_send);
      if (v >= 8) w.u64(a.message_cursor).u64(a.media_cursor);
      if (v >= 12) w.u8(a.control_version).bytes(a.control_key);
      if (v >= 17) w.u64(a.chain_value);
    }
  }
  if (v >= 8) {
    w.u8(f.admin ? 1 : 0);
    if (f.admin) {
      const FxAdmin& a = *f.admin;
      w.u8(a.slot_number).u64(a.wrap_index).u64(a.box_period).u32(a.roster_check);
      w.u8(static_cast<std::uint8_t>(a.seeds.size()));
      for (const auto& [index, key] : a.seeds) w.u64(index).bytes(key);
      if (v >= 16) {
        w.u8(a.ctrl_flag);
        if (a.ctrl_flag == 1) w.bytes(a.ctrl_secret);
        // The member contacts are written as raw ordinal bytes after their one-byte count.
        w.u8(static_cast<std::uint8_t>(a.member_contacts.size())).bytes(a.member_contacts);
      }
    }
  }
  if (v >= 9) {
    w.u8(f.marker_a);
    // A marker of 1 is followed by filler the reader must skip: 72 bytes after marker A, 32 bytes
    // after marker B.
    if (f.marker_a == 1) w.fill(72, 0x99);
  }
  if (v >= 11) {
    w.u8(f.marker_b);
    if (f.marker_b == 1) w.fill(32, 0x98);
  }
  if (v >= 12) {
    // One generation per slot number, forming the final 16 bytes of the snapshot.
    for (std::uint32_t g : f.generations) w.u32(g);
  }
  return w.take();
}

// Every field set to something recognisable, with the oddities the reader
// must smooth over: a 25-byte petname, an unknown role with a secret, a
// confirmed bit beyond the contacts, a control key behind version 0, an
// administrator member that is no stored contact, both retired markers.
Fixture full_fixture(std::uint8_t version) {
  Fixture f;
  f.version = version;
  // Contact 0 has role 1 and a five-byte checkpoint. Contact 1 has the 25-byte petname, an empty
  // checkpoint and the unknown role 7.
  f.contacts = {
      {filled(0xA0), filled(0xB0), "Ayşe", {1, 2, 3, 4, 5}, 1, filled(0xC0)},
      {filled(0xA1), filled(0xB1), "abcdefghijklmnopqrstuvwxy", {}, 7, filled(0xDD)},
  };
  f.relay = "relayrelayrelayrelayrelayrelayrelayrelayrelayrelayrelay.onion";
  f.confirmed = 0b100001;  // ordinal 0, and ordinal 5 which does not exist
  f.verified = 0b10;       // ordinal 1
  // Anchor 0: slot 2, administrator ordinal 1, epoch 7, media send 9, message send 10, cursors 11
  // and 12, control version 3, chain value 13. Anchor 1: slot 0, administrator 255, control
  // version 0 with a nonzero key that must be dropped.
  f.anchors = {
      {2, 1, 7, filled(0xE1), 9, 10, 11, 12, 3, filled(0xF1), 13},
      {0, 255, 3, filled(0xE2), 0, 4, 5, 6, 0, filled(0x77), 14},
  };
  // Slot 2, wrap index 7, box period 500, two seeds both at index 7, a control secret, and member
  // ordinals 0, 255, 1 and 9. Ordinal 9 names no contact, so it must decode as gone.
  f.admin = FxAdmin{2,
                    7,
                    500,
                    0xDEADBEEF,
                    {{7, filled(0x31)}, {7, filled(0x32)}},
                    1,
                    filled(0x44),
                    {0, 255, 1, 9}};
  f.marker_a = 1;
  f.marker_b = 1;
  // 0xFFFFFFFF checks that a full 32-bit generation is read back unchanged.
  f.generations = {1, 0, 5, 0xFFFFFFFF};
  return f;
}

// The state full_fixture(version) must decode to.
void expect_full_fixture(const AccountState& s, unsigned v) {
  SCOPED_TRACE("version " + std::to_string(v));
  EXPECT_EQ(hex(s.account_secret.view()), hex(filled(0x11)));
  EXPECT_EQ(s.legacy_snapshot, v == 2);

  // The two stored contacts are placed in slots 0 and 1 in ordinal order.
  const Contact* c0 = contact_at(s.contacts, 0);
  const Contact* c1 = contact_at(s.contacts, 1);
  ASSERT_NE(c0, nullptr);
  ASSERT_NE(c1, nullptr);
  for (std::size_t i = 2; i < kContactSlots; ++i) EXPECT_TRUE(s.contacts[i].empty());
  EXPECT_EQ(c0->identity_key, filled(0xA0));
  EXPECT_EQ(c0->dh_key, filled(0xB0));
  EXPECT_EQ(c0->petname, "Ayşe");
  EXPECT_EQ(hex(c0->checkpoint.view()), "0102030405");
  EXPECT_EQ(c1->identity_key, filled(0xA1));
  // The 25-byte petname reads back as its first 20 bytes.
  EXPECT_EQ(c1->petname, "abcdefghijklmnopqrst");
  EXPECT_TRUE(c1->checkpoint.empty());
  // Deputy fields from version 4; the unknown role 7 becomes none, secret zeroed.
  EXPECT_EQ(c0->deputy_role, v >= 4 ? DeputyRole::ContactIsDeputy : DeputyRole::None);
  EXPECT_EQ(hex(c0->deputy_secret.view()), hex(v >= 4 ? filled(0xC0) : filled(0)));
  EXPECT_EQ(c1->deputy_role, DeputyRole::None);
  EXPECT_EQ(hex(c1->deputy_secret.view()), hex(filled(0)));

  EXPECT_EQ(s.relay, v >= 5 ? "relayrelayrelayrelayrelayrelayrelayrelayrelayrelayrelay.onion" : "");
  // Bit 0 of the confirmed bitmap marks contact 0 from version 6. Bit 5 has no contact and changes
  // nothing.
  EXPECT_EQ(c0->confirmed, v >= 6);
  EXPECT_FALSE(c1->confirmed);
  EXPECT_FALSE(c0->sas_verified);
  EXPECT_EQ(c1->sas_verified, v >= 14);

  if (v < 7) {
    EXPECT_TRUE(s.groups.empty());
  } else {
    ASSERT_EQ(s.groups.size(), 2u);
    const GroupAnchor& a = s.groups[0];
    const GroupAnchor& b = s.groups[1];
    // Before version 8 the slot number is the position.
    EXPECT_EQ(a.slot_number, v >= 8 ? 2 : 0);
    EXPECT_EQ(b.slot_number, v >= 8 ? 0 : 1);
    EXPECT_EQ(a.admin_contact, 1);  // ordinal 1 was placed in slot 1
    EXPECT_EQ(b.admin_contact, kContactRefSelf);
    EXPECT_EQ(a.epoch(), 7u);
    EXPECT_EQ(hex(a.wrap_seed.key()), hex(filled(0xE1)));
    EXPECT_EQ(b.epoch(), 3u);
    EXPECT_EQ(a.send_counters[kInboxMedia], v >= 10 ? 9u : 0u);
    EXPECT_EQ(a.send_counters[kInboxMessages], 10u);
    EXPECT_EQ(a.inbox_cursors[kInboxMessages], v >= 8 ? 11u : 0u);
    EXPECT_EQ(a.inbox_cursors[kInboxMedia], v >= 8 ? 12u : 0u);
    EXPECT_EQ(b.send_counters[kInboxMessages], 4u);
    EXPECT_EQ(a.control_header.version, v >= 12 ? 3 : 0);
    // Versions before 12 have no control fields, so there anchor 0 reads as control version 0 with
    // a zero key.
    EXPECT_EQ(hex(a.control_header.control_key.view()), hex(v >= 12 ? filled(0xF1) : filled(0)));
    EXPECT_EQ(b.control_header.version, 0);
    // Anchor 1's nonzero key behind version 0 is not kept by the reader.
    EXPECT_EQ(hex(b.control_header.control_key.view()), hex(filled(0)));
    EXPECT_EQ(a.chain_value, v >= 17 ? 13u : 0u);
    EXPECT_EQ(b.chain_value, v >= 17 ? 14u : 0u);
  }

  if (v < 8) {
    EXPECT_FALSE(s.admin_group.has_value());
  } else {
    ASSERT_TRUE(s.admin_group.has_value());
    const AdminGroupRecord& a = *s.admin_group;
    EXPECT_EQ(a.slot_number, 2);
    EXPECT_EQ(a.wrap_index, 7u);
    EXPECT_EQ(a.box_period, 500u);
    EXPECT_EQ(a.roster_check, 0xDEADBEEFu);
    ASSERT_EQ(a.member_wrap_seeds.size(), 2u);
    EXPECT_EQ(a.member_wrap_seeds[1].index(), 7u);
    EXPECT_EQ(hex(a.member_wrap_seeds[1].key()), hex(filled(0x32)));
    if (v >= 16) {
      ASSERT_TRUE(a.ctrl_secret.has_value());
      EXPECT_EQ(hex(a.ctrl_secret->view()), hex(filled(0x44)));
      // Ordinal 9 has no stored contact, so it becomes kContactRefGone; 255 and the valid ordinals
      // map as they are.
      EXPECT_EQ(a.member_contacts, (std::vector<std::uint8_t>{0, 255, 1, kContactRefGone}));
    } else {
      EXPECT_FALSE(a.ctrl_secret.has_value());
      EXPECT_TRUE(a.member_contacts.empty());
    }
  }

  // Generations exist only from version 12. Earlier snapshots leave all four at 0.
  const std::array<std::uint32_t, 4> generations =
      v >= 12 ? std::array<std::uint32_t, 4>{1, 0, 5, 0xFFFFFFFF} : std::array<std::uint32_t, 4>{};
  EXPECT_EQ(s.group_generations, generations);
}

TEST(Snapshot, EveryVersionDecodesItsHandBuiltFixture) {
  // Each of these versions adds a field; 3, 13 and 15 add nothing of their own.
  for (unsigned v = 2; v <= 17; ++v) {
    const Bytes bytes = build(full_fixture(static_cast<std::uint8_t>(v)));
    const auto state = decode_account_snapshot(bytes);
    ASSERT_TRUE(state.has_value()) << "version " << v;
    expect_full_fixture(*state, v);
  }
}

// A version-2 snapshot of exactly 34 bytes: the version byte, a secret whose first byte is 0x42,
// and a zero contact count.
TEST(Snapshot, EmptyLegacySnapshotAndVersionLimits) {
  Bytes b(34, 0);
  b[0] = 2;
  b[1] = 0x42;
  auto s = decode_account_snapshot(b);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->legacy_snapshot);
  EXPECT_EQ(s->account_secret[0], 0x42);
  for (const auto& slot : s->contacts) EXPECT_TRUE(slot.empty());
  EXPECT_TRUE(s->relay.empty());
  // Versions below 2 or above 17 are refused even with otherwise valid bytes.
  for (std::uint8_t bad : {0, 1, 18, 255}) {
    b[0] = bad;
    EXPECT_FALSE(decode_account_snapshot(b).has_value()) << int(bad);
  }
  b[0] = 2;
  // One byte short of the 34-byte minimum is refused.
  EXPECT_FALSE(decode_account_snapshot(crypto::ByteView(b).first(33)).has_value());
}

TEST(Snapshot, EveryCutOrExtendedSnapshotIsRefused) {
  const Bytes full = build(full_fixture(17));
  ASSERT_TRUE(decode_account_snapshot(full).has_value());
  // Every proper prefix must fail, including the empty input, because every version-17 field is
  // required up to the last generation.
  for (std::size_t n = 0; n < full.size(); ++n) {
    ASSERT_FALSE(decode_account_snapshot(crypto::ByteView(full).first(n)).has_value()) << n;
  }
  Bytes longer = full;
  longer.push_back(0);
  // One trailing zero byte is refused by the end check.
  EXPECT_FALSE(decode_account_snapshot(longer).has_value());
}

TEST(Snapshot, FaultsAreRefused) {
  struct Case {
    const char* name;
    void (*spoil)(Fixture&);
  };
  const Case cases[] = {
      {"25 contacts",
       [](Fixture& f) {
         // Twenty-five contacts is one more than the 24 slots allow.
         f.contacts.resize(25, f.contacts[0]);
         f.confirmed = f.verified = 0;
       }},
      {"petname not UTF-8", [](Fixture& f) { f.contacts[0].petname = "ad\xC3"; }},
      {"petname with a surrogate", [](Fixture& f) { f.contacts[1].petname = "\xED\xA0\x80"; }},
      {"relay not UTF-8", [](Fixture& f) { f.relay = "\xFF.onion"; }},
      {"five anchors",
       [](Fixture& f) {
         // The count of 5 exceeds the four group slots. Slot 0 also repeats, but the count is
         // checked first and refuses the snapshot.
         f.anchors.resize(5, f.anchors[1]);
         for (std::size_t i = 0; i < 5; ++i)
           f.anchors[i].slot_number = static_cast<std::uint8_t>(i % 4);
       }},
      {"control version 4", [](Fixture& f) { f.anchors[0].control_version = 4; }},
      {"64 member seeds", [](Fixture& f) { f.admin->seeds.resize(64, f.admin->seeds[0]); }},
      {"64 member contacts", [](Fixture& f) { f.admin->member_contacts.resize(64, 0); }},
      // Slot numbers index four-entry tables.
      {"anchor slot 4", [](Fixture& f) { f.anchors[1].slot_number = 4; }},
      {"anchor slot 255", [](Fixture& f) { f.anchors[0].slot_number = 255; }},
      {"two anchors on slot 2", [](Fixture& f) { f.anchors[1].slot_number = 2; }},
      {"administrator slot 4", [](Fixture& f) { f.admin->slot_number = 4; }},
  };
  for (const auto& c : cases) {
    Fixture f = full_fixture(17);
    c.spoil(f);
    EXPECT_FALSE(decode_account_snapshot(build(f)).has_value()) << c.name;
  }
  // An administrator presence byte of 2: without a record and retired data
  // it comes right before the two markers and the generations.
  Fixture f = full_fixture(17);
  f.admin.reset();
  f.marker_a = f.marker_b = 0;
  Bytes b = build(f);
  // Counting from the end: 16 bytes of generations, 2 marker bytes, and then the presence byte.
  const std::size_t presence = b.size() - 16 - 2 - 1;
  ASSERT_EQ(b[presence], 0);
  ASSERT_TRUE(decode_account_snapshot(b).has_value());
  b[presence] = 2;
  EXPECT_FALSE(decode_account_snapshot(b).has_value()) << "presence byte 2";
  // The same fixture unspoilt decodes: the cases fail for their own fault.
  EXPECT_TRUE(decode_account_snapshot(build(full_fixture(17))).has_value());
}

// Contacts in slots 3 and 7 with a Pending slot before them.
TEST(Snapshot, ContactsCloseUpAndReferencesFollowThem) {
  // Slots 0 to 7 are filled with blank contacts. Then slots 0, 1, 2, 4, 5 and 6 are cleared,
  // leaving contacts in 3 and 7, and slot 0 is reserved as Pending.
  AccountState s = new_account_state(filled(0x22));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(insert_contact(s.contacts, Contact{}).has_value());
  for (std::size_t i : {0, 1, 2, 4, 5, 6}) ASSERT_TRUE(clear_contact_slot(s.contacts, i));
  ASSERT_EQ(reserve_contact_slot(s.contacts, crypto::InviteSecrets{}), 0u);
  contact_at(s.contacts, 3)->petname = "üç";
  contact_at(s.contacts, 3)->sas_verified = true;
  contact_at(s.contacts, 7)->petname = "yedi";
  contact_at(s.contacts, 7)->confirmed = true;

  GroupAnchor joined(crypto::OnionRotation(filled(1), 5));
  joined.slot_number = 1;
  joined.admin_contact = 7;
  ASSERT_TRUE(upsert_group_anchor(s, std::move(joined)));
  GroupAnchor orphan(crypto::OnionRotation(filled(2), 6));
  orphan.slot_number = 2;
  orphan.admin_contact = 5;  // no contact there
  ASSERT_TRUE(upsert_group_anchor(s, std::move(orphan)));
  AdminGroupRecord admin;
  admin.slot_number = 3;
  // Expected mapping: 3 becomes 0 and 7 becomes 1, and 255 stays. Slots 5 and 0 hold no stored
  // contact, 254 is already gone, and 200 is past the slots, so all four become gone.
  admin.member_contacts = {3, 7, kContactRefSelf, 5, kContactRefGone, 0, 200};
  ASSERT_TRUE(upsert_admin_group(s, std::move(admin)));

  const auto back = decode_account_snapshot(encode_account_snapshot(s).view());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(contact_at(back->contacts, 0)->petname, "üç");
  EXPECT_TRUE(contact_at(back->contacts, 0)->sas_verified);
  EXPECT_FALSE(contact_at(back->contacts, 0)->confirmed);
  EXPECT_EQ(contact_at(back->contacts, 1)->petname, "yedi");
  EXPECT_TRUE(contact_at(back->contacts, 1)->confirmed);
  // The Pending slot is not stored, so only slots 0 and 1 come back filled.
  for (std::size_t i = 2; i < kContactSlots; ++i) EXPECT_TRUE(back->contacts[i].empty()) << i;
  ASSERT_EQ(back->groups.size(), 2u);
  EXPECT_EQ(back->groups[0].admin_contact, 1);
  EXPECT_EQ(back->groups[1].admin_contact, kContactRefGone);
  EXPECT_EQ(back->admin_group->member_contacts,
            (std::vector<std::uint8_t>{0, 1, kContactRefSelf, kContactRefGone, kContactRefGone,
                                       kContactRefGone, kContactRefGone}));
}

TEST(Snapshot, AVersion17SnapshotReEncodesToTheSameBytes) {
  Fixture f = full_fixture(17);
  // What the encoder itself would write: short names, known roles, no
  // retired markers, zero keys behind control version 0, no stray bits.
  f.contacts[1].petname = "kısa";
  f.contacts[1].role = 2;
  f.anchors[1].control_key = filled(0);
  f.marker_a = f.marker_b = 0;
  f.confirmed = 0b01;
  // 254 is already gone and maps to itself on both sides of the round trip.
  f.admin->member_contacts = {0, 255, 1, 254};
  const Bytes bytes = build(f);
  const auto s = decode_account_snapshot(bytes);
  ASSERT_TRUE(s.has_value());
  // Byte equality shows the encoder writes every field in the same order and width as build.
  EXPECT_EQ(hex(encode_account_snapshot(*s).view()), hex(bytes));
}

TEST(Snapshot, NewStateRoundTrips) {
  const AccountState s = new_account_state(filled(0x33));
  const crypto::SecretBytes bytes = encode_account_snapshot(s);
  // 34 for version, secret and empty contact count; 2 for an empty relay length; 4 + 4 for the
  // bitmaps; 1 anchor count; 1 administrator presence; 2 retired markers; 16 bytes of generations.
  // That is 64 in all.
  EXPECT_EQ(bytes.size(), 34u + 2 + 4 + 4 + 1 + 1 + 1 + 1 + 16);
  EXPECT_EQ(bytes[0], 17);
  const auto back = decode_account_snapshot(bytes.view());
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->legacy_snapshot);
  EXPECT_EQ(hex(back->account_secret.view()), hex(filled(0x33)));
  EXPECT_EQ(hex(encode_account_snapshot(*back).view()), hex(bytes.view()));
}

// The largest account the rules allow: 24 contacts with full checkpoints,
// 20-byte petnames and deputy secrets, four anchors with control keys, and
// an administrator record of 63 members with a control secret.
// The checkpoint of a real channel with write authorisation, the largest
// form a contact stores.
ChannelCheckpoint full_checkpoint() {
  // Each call to r gives a fresh random 32-byte secret. Only the checkpoint's size matters to the
  // callers.
  const auto r = [] { return crypto::Secret<32>::random(); };
  const auto peer_ratchet = crypto::x25519_public(r());
  Channel channel =
      open_channel_as_initiator(crypto::X3dhSecret(r()), crypto::PeerRatchetKey(peer_ratchet), r(),
                                crypto::OwnIdentityKey(r()), crypto::PeerIdentityKey(r()));
  const auto peer_write_key = crypto::wauth_public_key(crypto::wauth_key_from_seed(r()));
  auto with_auth =
      attach_peer_write_key(std::move(channel), OwnWriteSeed(r()), PeerWriteKey(peer_write_key));
  EXPECT_TRUE(with_auth.has_value());
  ChannelCheckpoint checkpoint = encode_channel_checkpoint(*with_auth);
  // The checkpoint must have the write-authorised size, so that the largest account stores the
  // largest contact record.
  EXPECT_EQ(checkpoint.size(), kCheckpointWithWriteAuth);
  return checkpoint;
}

AccountState largest_state() {
  AccountState s = new_account_state(filled(0x01));
  const ChannelCheckpoint checkpoint = full_checkpoint();
  set_relay_address(s, "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx.onion");
  for (std::size_t i = 0; i < kContactSlots; ++i) {
    Contact c;
    platform::random_bytes(c.identity_key);
    platform::random_bytes(c.dh_key);
    // 18 ASCII bytes plus a two-byte UTF-8 letter make a 20-byte petname, the length the reader
    // keeps.
    c.petname = std::string(18, 'x') + "ş";
    c.checkpoint = checkpoint.clone();
    c.deputy_secret = crypto::Secret<32>::random();
    c.deputy_role = DeputyRole::UserIsDeputy;
    c.confirmed = c.sas_verified = true;
    // Each insert lands in the next free slot, 0 to 23.
    EXPECT_EQ(insert_contact(s.contacts, std::move(c)), i);
  }
  for (std::uint8_t slot = 0; slot < 4; ++slot) {
    GroupAnchor a(crypto::OnionRotation(filled(slot), 0xFFFFFFFFFFFFFFFF));
    a.slot_number = slot;
    // Slot 0 names the user. Slots 1 to 3 name the contacts stored in those slots.
    a.admin_contact = slot == 0 ? kContactRefSelf : slot;
    a.send_counters = {1, 2};
    a.inbox_cursors = {3, 4};
    a.chain_value = 5;
    a.control_header.version = 3;
    a.control_header.control_key = crypto::Secret<32>::random();
    EXPECT_TRUE(upsert_group_anchor(s, std::move(a)));
  }
  AdminGroupRecord admin;
  // kMaxGroupMembers seeds and member contacts, 63 each, the reader's limit. The members cycle
  // through the 24 contact slots.
  for (std::size_t m = 0; m < kMaxGroupMembers; ++m) {
    admin.member_wrap_seeds.emplace_back(filled(static_cast<std::uint8_t>(m)), m);
    admin.member_contacts.push_back(static_cast<std::uint8_t>(m % 24));
  }
  admin.ctrl_secret = crypto::Secret<32>::random();
  EXPECT_TRUE(upsert_admin_group(s, std::move(admin)));
  s.group_generations = {7, 7, 7, 7};
  return s;
}

TEST(Snapshot, TheLargestAccountFitsOneRegion) {
  const AccountState s = largest_state();
  const crypto::SecretBytes bytes = encode_account_snapshot(s);
  // The snapshot must stay within the vault's data limit for one region.
  EXPECT_LE(bytes.size(), crypto::kVaultMaxData);
  // It seals into a vault slot and reads back whole.
  crypto::AccountVault vault;
  EXPECT_TRUE(crypto::seal_vault_slot(vault, filled(9), filled(8), 0, bytes.view()).has_value());
  const auto back = decode_account_snapshot(bytes.view());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(hex(encode_account_snapshot(*back).view()), hex(bytes.view()));
  EXPECT_EQ(back->admin_group->member_wrap_seeds.size(), 63u);
  EXPECT_EQ(back->groups.size(), 4u);
  EXPECT_FALSE(has_free_contact_slot(back->contacts));
  // The stored checkpoints still restore.
  EXPECT_TRUE(restore_channel(contact_at(back->contacts, 23)->checkpoint.view()).has_value());
}

TEST(Snapshot, AnOversizedStateEncodesLongerThanARegion) {
  AccountState s = largest_state();
  // 70000 bytes is past the u16 length field and pushes the snapshot beyond one region.
  set_relay_address(s, std::string(70000, 'r'));
  const crypto::SecretBytes bytes = encode_account_snapshot(s);
  EXPECT_GT(bytes.size(), crypto::kVaultMaxData);
  // The relay is cut to what its length field holds, so the bytes still parse.
  const auto back = decode_account_snapshot(bytes.view());
  ASSERT_TRUE(back.has_value());
  // The encoder cut the relay to the 65535 bytes its length field can hold.
  EXPECT_EQ(back->relay.size(), 0xFFFFu);
}

}  // namespace
}  // namespace qv::core
