/*
 * Exercises the contact slot table through its free functions only. make_table builds a table in
 * any mix of states by reserving or inserting slot by slot and then clearing the slots meant to be
 * Empty. states_of records every slot's state, so a test can compare the whole table before and
 * after a call and catch a change at a slot it did not address. The tests cover the three indexed
 * operations at both ends and one past the end, lowest-Empty allocation and refusal when full,
 * petname cutting, fingerprints, deputy secrets, checkpoints, the undelivered notice, the snapshot
 * record round trip and strict UTF-8 checking.
 */
#include "core/slots.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::core {
namespace {

using State = ContactSlotState;

// Every distinguishing field is derived from tag, so a test identifies a contact by
// identity_key[0]. The 40-byte checkpoint and the tagged first byte of the deputy secret give the
// wiping checks something that must later read as empty or zero. Role ContactIsDeputy lets
// is_appointed_deputy_secret accept the secret.
Contact make_contact(std::uint8_t tag) {
  Contact c;
  c.identity_key.fill(tag);
  c.dh_key.fill(static_cast<std::uint8_t>(tag + 1));
  c.checkpoint = crypto::SecretBytes(crypto::Bytes(40, tag));
  c.deputy_secret[0] = tag;
  c.deputy_role = DeputyRole::ContactIsDeputy;
  c.petname = "kişi " + std::to_string(tag);
  return c;
}

// Only the first byte of the first secret carries the tag; that is enough to find a slot's secrets
// and to see them zeroed after a refused reserve.
crypto::InviteSecrets make_secrets(std::uint8_t tag) {
  crypto::InviteSecrets s;
  s.s[0] = tag;
  return s;
}

// A table whose slot i is in states[i] (Empty beyond the list); Active slots
// hold contacts tagged 100 + i, Pending slots secrets tagged 100 + i.
ContactTable make_table(const std::vector<State>& states) {
  ContactTable t;
  // Fill in order, then clear what must be Empty, since the operations only
  // ever take the lowest Empty slot.
  for (std::size_t i = 0; i < states.size(); ++i) {
    // Tags start at 100 (slots 0 to 23 give 100 to 123), so they never match the small tags (1 to
    // 9) that tests offer as new contacts.
    const auto tag = static_cast<std::uint8_t>(100 + i);
    if (states[i] == State::Pending) {
      // Comparing the returned index with i checks the table as well as building it: slot i is the
      // lowest Empty one only because slots 0 to i−1 were filled first.
      EXPECT_EQ(reserve_contact_slot(t, make_secrets(tag)), i);
    } else {
      EXPECT_EQ(insert_contact(t, make_contact(tag)), i);
    }
  }
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (states[i] == State::Empty) {
      // Clearing happens after the whole fill; clearing during it would let a later insert take
      // the freed, lower slot.
      EXPECT_TRUE(clear_contact_slot(t, i));
    }
  }
  return t;
}

std::vector<State> states_of(const ContactTable& t) {
  std::vector<State> out;
  for (const auto& s : t) out.push_back(s.state());
  return out;
}

// Slot i at the given state, every other slot Active.
std::vector<State> all_active_but(std::size_t i, State s) {
  // Surrounding the slot under test with 23 Active neighbours makes any stray write elsewhere show
  // up in the state comparison.
  std::vector<State> v(kContactSlots, State::Active);
  v[i] = s;
  return v;
}

// Every operation and starting state is run at slot 0, slot 23 and index 24. At 24, which names no
// slot, every operation must refuse and leave all states unchanged, whatever that case expects at
// a real index.
TEST(ContactSlots, IndexedOperationsOverEveryStateAndIndex) {
  enum class Op { Activate, Release, Clear };
  struct Case {
    Op op;
    State before;
    bool result;
    State after;
  };
  const Case cases[] = {
      {Op::Activate, State::Empty, false, State::Empty},
      {Op::Activate, State::Pending, true, State::Active},
      {Op::Activate, State::Active, false, State::Active},
      {Op::Release, State::Empty, false, State::Empty},
      {Op::Release, State::Pending, true, State::Empty},
      {Op::Release, State::Active, false, State::Active},
      {Op::Clear, State::Empty, false, State::Empty},
      {Op::Clear, State::Pending, true, State::Empty},
      {Op::Clear, State::Active, true, State::Empty},
  };
  const char* names[] = {"activate", "release", "clear"};
  for (const auto& c : cases) {
    for (std::size_t index : {std::size_t{0}, std::size_t{23}, std::size_t{24}}) {
      SCOPED_TRACE(std::string(names[static_cast<int>(c.op)]) + " on slot " +
                   std::to_string(index) + " in state " +
                   std::to_string(static_cast<int>(c.before)));
      // Index 24 names no slot: put the state in slot 23 and address 24.
      const std::size_t placed = index == 24 ? 23 : index;
      ContactTable t = make_table(all_active_but(placed, c.before));
      const auto before = states_of(t);
      // A contact is offered on every pass, but only Activate consumes it; tag 7 marks it apart
      // from the table's tags of 100 and up.
      Contact offered = make_contact(7);
      bool result = false;
      switch (c.op) {
        case Op::Activate:
          result = activate_pending_contact(t, index, std::move(offered));
          break;
        case Op::Release:
          result = release_pending_slot(t, index);
          break;
        case Op::Clear:
          result = clear_contact_slot(t, index);
          break;
      }
      if (index == 24) {
        EXPECT_FALSE(result);
        EXPECT_EQ(states_of(t), before);
        continue;
      }
      EXPECT_EQ(result, c.result);
      auto expected = before;
      expected[index] = c.after;
      EXPECT_EQ(states_of(t), expected);
      if (c.op == Op::Activate && result) {
        // A successful activate must hold the offered contact, recognised by tag 7, and not one
        // derived from the pending secrets.
        EXPECT_EQ(t[index].contact()->identity_key[0], 7);
      } else if (c.before == State::Active && c.after == State::Active) {
        // The contact that was there stays, untouched.
        EXPECT_EQ(t[index].contact()->identity_key[0], 100 + index);
        // An intact 40-byte checkpoint shows that a refused activate neither replaced the stored
        // contact nor wiped it.
        EXPECT_EQ(t[index].contact()->checkpoint.size(), 40u);
      }
      if (c.op == Op::Activate) {
        // Stored or refused, the caller's contact is gone.
        EXPECT_TRUE(offered.checkpoint.empty());
        // Sixty-four hex zeros mean all 32 secret bytes are zero. Before the call the hex began
        // with "07" from make_contact(7); afterwards the holder must read zero whether the contact
        // was stored or refused.
        EXPECT_EQ(crypto::to_hex(offered.deputy_secret.view()), std::string(64, '0'));
      }
    }
  }
}

TEST(ContactSlots, ReserveAndInsertTakeTheLowestEmptySlot) {
  // Both fillers are run so the search is seen to skip Pending slots as well as Active ones, with
  // the hole at either end of the table.
  for (State filler : {State::Active, State::Pending}) {
    SCOPED_TRACE(filler == State::Active ? "others active" : "others pending");
    for (std::size_t free_index : {std::size_t{0}, std::size_t{23}}) {
      std::vector<State> states(kContactSlots, filler);
      states[free_index] = State::Empty;
      {
        ContactTable t = make_table(states);
        EXPECT_EQ(first_free_contact_slot(t), free_index);
        EXPECT_TRUE(has_free_contact_slot(t));
        EXPECT_EQ(reserve_contact_slot(t, make_secrets(9)), free_index);
        EXPECT_EQ(t[free_index].pending_secrets()->s[0], 9);
        // Filling the only hole leaves the table full, so the same call that answered the index
        // must also have changed the slot's state.
        EXPECT_FALSE(has_free_contact_slot(t));
      }
      {
        ContactTable t = make_table(states);
        EXPECT_EQ(insert_contact(t, make_contact(9)), free_index);
        EXPECT_EQ(t[free_index].contact()->identity_key[0], 9);
        EXPECT_FALSE(has_free_contact_slot(t));
      }
    }
    // No Empty slot: both refuse, change nothing and consume their argument.
    ContactTable full = make_table(std::vector<State>(kContactSlots, filler));
    // The states are recorded before the refused calls so the final comparison can show that
    // nothing in the full table moved.
    const auto before = states_of(full);
    EXPECT_FALSE(first_free_contact_slot(full).has_value());
    EXPECT_FALSE(has_free_contact_slot(full));
    crypto::InviteSecrets secrets = make_secrets(5);
    EXPECT_FALSE(reserve_contact_slot(full, std::move(secrets)).has_value());
    // Reading a moved-from argument is the point here: after a refusal the secrets must already be
    // wiped, not merely left unused.
    EXPECT_EQ(secrets.s[0], 0);
    Contact contact = make_contact(5);
    EXPECT_FALSE(insert_contact(full, std::move(contact)).has_value());
    EXPECT_TRUE(contact.checkpoint.empty());
    EXPECT_EQ(contact.deputy_secret[0], 0);
    EXPECT_EQ(states_of(full), before);
  }
}

// Slots 0 and 1 are taken, so the first insert lands in 2. Clearing 0 then opens a hole below it,
// and the next insert takes 0 rather than 3.
TEST(ContactSlots, HolesAreFilledLowestFirst) {
  ContactTable t = make_table({State::Active, State::Active});
  EXPECT_EQ(insert_contact(t, make_contact(1)), 2u);
  EXPECT_TRUE(clear_contact_slot(t, 0));
  EXPECT_EQ(insert_contact(t, make_contact(2)), 0u);
  EXPECT_EQ(contact_at(t, 0)->identity_key[0], 2);
  // contact_at answers null both for index 24, which is past the end, and for slot 5, which is
  // Empty.
  EXPECT_EQ(contact_at(t, 24), nullptr);
  EXPECT_EQ(contact_at(t, 5), nullptr);
}

TEST(ContactSlots, PetnamesAreCutOnACharacterBoundary) {
  const std::string two_byte = "ş";   // c5 9f
  const std::string four_byte = "😀";  // f0 9f 98 80
  struct Case {
    std::string name;
    std::size_t kept;
  };
  // Worked case: 17 'a' bytes, then the emoji at bytes 17 to 20, then 'c' make 22 bytes. Bytes 20,
  // 19 and 18 are continuation bytes and byte 17 starts the emoji, so k = 17 and the whole emoji
  // is dropped.
  const Case cases[] = {
      {"", 0},
      {std::string(20, 'a'), 20},
      {std::string(25, 'a'), 20},
      {std::string(19, 'a') + two_byte, 19},             // 21 bytes, byte 20 continues "ş"
      {std::string(18, 'a') + two_byte + "b", 20},       // the cut falls after "ş"
      {std::string(18, 'a') + four_byte, 18},            // 22 bytes, bytes 19..21 continue
      {std::string(17, 'a') + four_byte + "c", 21 - 4},  // byte 20 is the emoji's last byte
      {std::string(21, '\x80'), 0},                      // nothing starts a character
  };
  for (const auto& c : cases) {
    // The field starts non-empty so the empty-name case proves the old content is replaced and not
    // kept.
    std::string field = "old name";
    set_truncated_name(field, c.name);
    EXPECT_EQ(field, c.name.substr(0, c.kept)) << c.name.size() << "-byte name";
  }
}

TEST(ContactSlots, FingerprintKeepsLeadingZeros) {
  Contact c;
  // Seven bytes are given but only six reach the fingerprint. The leading 0x00 must print as "00"
  // and 0x0A as "0a", and the seventh byte 0xEE must not appear.
  const std::uint8_t key[] = {0x00, 0x0A, 0xFF, 0x10, 0x7B, 0x01, 0xEE};
  std::copy(std::begin(key), std::end(key), c.identity_key.begin());
  EXPECT_EQ(contact_fingerprint(c), "000aff107b01");
}

TEST(ContactSlots, DeputySecretTest) {
  Contact c = make_contact(3);
  // The expected secret is copied out of the contact, so it matches whatever make_contact stored.
  const crypto::Array<32> secret = [&] {
    crypto::Array<32> a{};
    std::copy(c.deputy_secret.view().begin(), c.deputy_secret.view().end(), a.begin());
    return a;
  }();
  EXPECT_TRUE(is_appointed_deputy_secret(c, secret));
  // Lengths 31 and 33 and a single flipped bit in the last byte must all fail. The last-byte flip
  // shows the comparison reaches byte 31.
  EXPECT_FALSE(is_appointed_deputy_secret(c, crypto::ByteView(secret).first(31)));
  crypto::Bytes longer(secret.begin(), secret.end());
  longer.push_back(0);
  EXPECT_FALSE(is_appointed_deputy_secret(c, longer));
  crypto::Array<32> other = secret;
  other[31] ^= 1;
  EXPECT_FALSE(is_appointed_deputy_secret(c, other));
  c.deputy_role = DeputyRole::UserIsDeputy;
  EXPECT_FALSE(is_appointed_deputy_secret(c, secret));

  // After the link is cleared even the zero secret does not pass.
  c.deputy_role = DeputyRole::ContactIsDeputy;
  // After clearing, the secret is all zero, so a zero candidate equals it byte for byte; it must
  // still fail because the role is now None.
  clear_deputy_link(c);
  EXPECT_EQ(c.deputy_role, DeputyRole::None);
  EXPECT_EQ(crypto::to_hex(c.deputy_secret.view()), std::string(64, '0'));
  EXPECT_FALSE(is_appointed_deputy_secret(c, crypto::Array<32>{}));
}

TEST(ContactSlots, ReplaceCheckpoint) {
  Contact c = make_contact(4);
  replace_checkpoint(c, crypto::SecretBytes(crypto::Bytes{1, 2, 3}));
  EXPECT_EQ(crypto::to_hex(c.checkpoint.view()), "010203");
  // An empty checkpoint is accepted and leaves the contact with none stored.
  replace_checkpoint(c, crypto::SecretBytes());
  EXPECT_TRUE(c.checkpoint.empty());
}

TEST(ContactSlots, UndeliveredNotice) {
  EXPECT_EQ(undelivered_notice(3),
            "⚠ 3 mesaj teslim edilmedi (iddia): relay silmiş, karşı tarafın gönderimi düşmüş ya "
            "da mesaj hâlâ yolda olabilir. Karşı tarafa sor.");
  // 18446744073709551615 is the largest uint64_t, so the count must be printed in full at the top
  // of its range.
  EXPECT_TRUE(
      undelivered_notice(18446744073709551615u).starts_with("⚠ 18446744073709551615 mesaj"));
}

TEST(ContactRecords, RoundTripKeepsOrderAndClosesHoles) {
  // Slots 3 and 7 are Active and slot 4 is Pending. Only the two Active slots are written, and
  // reading them into an empty table packs them into slots 0 and 1.
  ContactTable t = make_table({State::Empty, State::Empty, State::Empty, State::Active,
                               State::Pending, State::Empty, State::Empty, State::Active});
  contact_at(t, 7)->deputy_role = DeputyRole::UserIsDeputy;
  contact_at(t, 7)->confirmed = true;
  crypto::ByteWriter w;
  write_contact_records(w, t);
  const crypto::Bytes bytes = w.take();
  EXPECT_EQ(bytes.size(), contact_records_size(t));
  // The first byte is the count n, which includes Active slots only.
  EXPECT_EQ(bytes[0], 2);

  ContactTable back;
  crypto::ByteReader r(bytes);
  // Version 17, the newest form, is the one write_contact_records produces.
  const auto ordinals = read_contact_records(r, 17, back);
  ASSERT_TRUE(ordinals.has_value());
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(*ordinals, (std::vector<std::uint8_t>{0, 1}));
  ASSERT_NE(contact_at(back, 0), nullptr);
  ASSERT_NE(contact_at(back, 1), nullptr);
  EXPECT_TRUE(back[2].empty());
  EXPECT_EQ(contact_at(back, 0)->identity_key[0], 103);
  EXPECT_EQ(contact_at(back, 1)->identity_key[0], 107);
  EXPECT_EQ(contact_at(back, 1)->petname, "kişi 107");
  EXPECT_EQ(contact_at(back, 1)->deputy_role, DeputyRole::UserIsDeputy);
  // The tagged secret byte surviving the round trip shows the deputy secret is part of the record,
  // unlike the flags.
  EXPECT_EQ(contact_at(back, 1)->deputy_secret[0], 107);
  EXPECT_EQ(crypto::to_hex(contact_at(back, 1)->checkpoint.view()),
            crypto::to_hex(crypto::Bytes(40, 107)));
  EXPECT_FALSE(contact_at(back, 1)->confirmed);  // flags travel outside the records
}

TEST(ContactRecords, RefusesMoreThanTwentyFourOrNoRoom) {
  // A single count byte of 25, one above the table's 24 slots, must be refused before any record
  // is read.
  crypto::Bytes too_many{25};
  ContactTable t;
  crypto::ByteReader r(too_many);
  EXPECT_FALSE(read_contact_records(r, 17, t).has_value());

  // One stored contact, but every slot is already taken.
  ContactTable one = make_table({State::Active});
  crypto::ByteWriter w;
  write_contact_records(w, one);
  const crypto::Bytes bytes = w.take();
  // With every slot Pending there is no Empty slot, so even one stored contact cannot be placed.
  ContactTable full = make_table(std::vector<State>(kContactSlots, State::Pending));
  crypto::ByteReader r2(bytes);
  EXPECT_FALSE(read_contact_records(r2, 17, full).has_value());
}

TEST(Utf8, StrictValidation) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"düz metin", true},
      {"😀", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xF0\x80\x80\xAF", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\x80", false},
      {"\xC5", false},  // cut short
      {"a\xFF", false},
  };
  // Failures print the input as hex because most cases are not printable text.
  for (const auto& [text, valid] : cases)
    EXPECT_EQ(is_valid_utf8(text), valid) << crypto::to_hex(crypto::as_bytes(text));
}

}  // namespace
}  // namespace qv::core
