/*
 * Tests for building group sessions, their round trip through the stored anchor, control-header
 * adoption, roster queries, gap totals, dropping and seen sets. session_member builds member
 * sessions that all share one administrator's group key, so they share a group id and differ only
 * in the keys derived from each name. Three gives three of them one common roster, and the roster
 * tests read pairwise keys and indexes from it.
 */
#include "core/group_session.hpp"

#include <gtest/gtest.h>

#include "core/group_control.hpp"
#include "crypto/groupkeys.hpp"
#include "crypto/groupmsg.hpp"
#include "tests/fixtures/group_world.hpp"

namespace qv::core {
namespace {

using crypto::Array;
using testing::test_key;

// The public half of the administrator's write key for slot 0, generation 0; every session built
// by session_member uses it.
Array<32> group_key() {
  return crypto::wauth_public_key(group_write_key(test_key("administrator"), 0, 0));
}

// Slot 2 and administrator contact 4 are fixed; the wrap root and account secret come from the
// name, so each name gets its own member key pair. The default epoch 9 matches the roster version
// set in Three.
GroupSession session_member(const std::string& who, std::uint64_t epoch = 9) {
  return new_group_session(2, 4, group_key(), test_key(who + " root"), epoch,
                           test_key(who + " account"));
}

// Three members who share a roster: a (index 0), b (1), c (2).
struct Three {
  // Members are initialised before the constructor body runs, so their member_public keys exist
  // when the roster is built; the order of the keys gives a index 0, b 1 and c 2.
  GroupSession a = session_member("a"), b = session_member("b"), c = session_member("c");
  Three() {
    crypto::Roster r;
    r.version = 9;
    r.keys = {a.member_public, b.member_public, c.member_public};
    // `r` is an lvalue, so each session is assigned its own copy of the roster; changing one copy
    // leaves the other two as they are.
    for (GroupSession* s : {&a, &b, &c}) s->roster = r;
  }
};

TEST(GroupSession, NewSessionDerivesItsKeys) {
  const GroupSession s = session_member("a", 1234);
  EXPECT_EQ(s.slot_number, 2);
  EXPECT_EQ(s.admin_contact, 4);
  EXPECT_EQ(s.group_key, group_key());
  EXPECT_EQ(s.group_id, crypto::group_id(group_key()));
  EXPECT_TRUE(s.member_secret == crypto::group_identity_secret(test_key("a account"), s.group_id));
  EXPECT_EQ(s.member_public, crypto::group_identity_public(test_key("a account"), s.group_id));
  EXPECT_EQ(s.epoch, 1234u);
  // The rotation starts at index 1234, while its key is expected to equal that of a rotation from
  // the same root at index 0.
  EXPECT_EQ(s.wrap_seed.index(), 1234u);
  EXPECT_EQ(crypto::to_hex(s.wrap_seed.key()),
            crypto::to_hex(crypto::new_group_wrap_rotation(test_key("a root"), 0).key()));
  // The seen sets count as emptied at the starting epoch.
  EXPECT_EQ(s.seen_epoch, 1234u);
  // A version-0 header makes the control id the group id itself.
  EXPECT_EQ(crypto::to_hex(s.control_id.view()), crypto::to_hex(s.group_id));
  EXPECT_EQ(s.control_header.version, 0);
  EXPECT_FALSE(s.roster);
  EXPECT_FALSE(s.group_secret);
  EXPECT_EQ(s.chain_value, 0u);
  EXPECT_EQ(s.send_counters, (std::array<std::uint64_t, 2>{0, 0}));
  EXPECT_EQ(s.inbox_cursors, (std::array<std::uint64_t, 2>{0, 0}));
  EXPECT_FALSE(s.membership_changing);
  EXPECT_TRUE(s.gaps.empty());
  EXPECT_TRUE(s.media.pending.empty());
}

// The administrator's session refers to itself as the administrator, takes its group key from
// write key (account, slot 1, generation 3), and gets its control id from the version-3 key.
TEST(GroupSession, AdminSession) {
  const auto acct = test_key("administrator");
  const GroupSession s =
      new_admin_group_session(1, acct, 3, test_key("root"), 50, ControlHeader{3, test_key("cs")});
  EXPECT_EQ(s.admin_contact, kContactRefSelf);
  EXPECT_EQ(s.slot_number, 1);
  EXPECT_EQ(s.group_key, crypto::wauth_public_key(group_write_key(acct, 1, 3)));
  EXPECT_TRUE(is_my_write_key(acct, 1, 3, s.group_key));
  EXPECT_EQ(s.control_header.version, 3);
  EXPECT_TRUE(s.control_id == crypto::ctrl_id_v2(test_key("cs")));
  EXPECT_EQ(s.epoch, 50u);
}

// Steps through versions 0, 1 and 3 in order. Versions 0 and 1 keep the group id as control id,
// although version 1 already stores its key.
TEST(GroupSession, ApplyControlEpoch) {
  GroupSession s = session_member("a");
  apply_control_epoch(s, ControlHeader{0, test_key("k0")});
  EXPECT_EQ(s.control_header.version, 0);
  EXPECT_EQ(crypto::to_hex(s.control_id.view()), crypto::to_hex(s.group_id));

  apply_control_epoch(s, ControlHeader{1, test_key("k1")});
  EXPECT_EQ(s.control_header.version, 1);
  EXPECT_TRUE(s.control_header.control_key == test_key("k1"));
  EXPECT_EQ(crypto::to_hex(s.control_id.view()), crypto::to_hex(s.group_id));

  apply_control_epoch(s, ControlHeader{3, test_key("k3")});
  EXPECT_TRUE(s.control_id == crypto::ctrl_id_v2(test_key("k3")));

  // Version 0, or a lower version: nothing changes.
  for (const std::uint8_t v : {0, 1, 2}) {
    apply_control_epoch(s, ControlHeader{v, test_key("lower")});
    EXPECT_EQ(s.control_header.version, 3);
    EXPECT_TRUE(s.control_header.control_key == test_key("k3"));
    EXPECT_TRUE(s.control_id == crypto::ctrl_id_v2(test_key("k3")));
  }
  // The same version with another key replaces key and control id.
  apply_control_epoch(s, ControlHeader{3, test_key("k3b")});
  EXPECT_TRUE(s.control_header.control_key == test_key("k3b"));
  EXPECT_TRUE(s.control_id == crypto::ctrl_id_v2(test_key("k3b")));

  GroupSession v2 = session_member("b");
  // A fresh session goes straight from version 0 to 2, and version 2 already uses ctrl_id_v2.
  apply_control_epoch(v2, ControlHeader{2, test_key("k2")});
  EXPECT_TRUE(v2.control_id == crypto::ctrl_id_v2(test_key("k2")));
}

TEST(GroupSession, RosterQueries) {
  Three t;
  EXPECT_EQ(my_roster_index(t.a), 0);
  EXPECT_EQ(my_roster_index(t.c), 2);

  // Both ends of a pair find the same secret; every other pair another one.
  const auto ab = roster_member_key(t.a, 1);
  const auto ba = roster_member_key(t.b, 0);
  const auto ac = roster_member_key(t.a, 2);
  ASSERT_TRUE(ab && ba && ac);
  EXPECT_TRUE(*ab == *ba);
  EXPECT_FALSE(*ab == *ac);
  EXPECT_TRUE(*ab == *crypto::x25519_shared(t.a.member_secret, t.b.member_public));

  EXPECT_FALSE(roster_member_key(t.a, 0));  // the user's own index
  // Three members, so index 3 equals the member count and is out of range.
  EXPECT_FALSE(roster_member_key(t.a, 3));  // the member count
  GroupSession outsider = session_member("d");
  // d holds the roster but its own key is not in it, so it has neither an index nor pairwise keys.
  outsider.roster = t.a.roster;
  EXPECT_FALSE(my_roster_index(outsider));
  EXPECT_FALSE(roster_member_key(outsider, 1));
  GroupSession no_roster = session_member("a");
  EXPECT_FALSE(my_roster_index(no_roster));
  EXPECT_FALSE(roster_member_key(no_roster, 1));
  // A member key of small order gives no pairwise secret.
  t.a.roster->keys[1] = Array<32>{};
  EXPECT_FALSE(roster_member_key(t.a, 1));
}

TEST(GroupSession, TotalGaps) {
  GroupSession s = session_member("a");
  EXPECT_EQ(total_gaps(s), 0u);
  // Sender 0's 300 is capped at 256, plus sender 5's 7, gives 263.
  s.gaps = {{0, 300}, {5, 7}};
  EXPECT_EQ(total_gaps(s), 263u);
  // The largest counter is also capped at 256: 263 + 256 = 519.
  s.gaps[9] = ~std::uint64_t{0};
  EXPECT_EQ(total_gaps(s), 519u);
}

TEST(GroupSession, DropWipesTheSecretState) {
  Three t;
  t.a.group_secret = test_key("group secret");
  t.a.membership_changing = true;
  MediaChunk piece{};
  const crypto::Bytes data(100, 7);
  piece.count = 2;
  piece.data = data;
  // A piece announcing a count of two is not complete on its own, so it stays pending for drop to
  // clear.
  ASSERT_FALSE(reassemble_media_chunk(t.a.media, 1, piece));
  // The address is taken before the drop so the holder's bytes can be read afterwards.
  const std::uint8_t* secret_bytes = t.a.group_secret->data();

  drop_group_session(t.a);
  EXPECT_FALSE(t.a.group_secret);
  EXPECT_FALSE(t.a.roster);
  EXPECT_FALSE(t.a.membership_changing);
  EXPECT_TRUE(t.a.media.pending.empty());
  // The holder's bytes (still inside the session) were zeroed in place.
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(secret_bytes[i], 0) << i;
}

TEST(SeenSet, NewAndCleared) {
  SeenSet set = new_seen_set();
  for (const auto& entry : set.latest) EXPECT_FALSE(entry);
  EXPECT_TRUE(set.pairs.empty());
  set.latest[3] = 7;
  set.pairs.insert({3, 7});
  set.pairs.insert({4, 1});
  clear_seen_set(set);
  for (const auto& entry : set.latest) EXPECT_FALSE(entry);
  EXPECT_TRUE(set.pairs.empty());
  // The hash is the same for the same pair within a process.
  EXPECT_EQ(SeenPairHash{}({1, 2}), SeenPairHash{}({1, 2}));
  // The pair is hashed in order, so swapping sender and counter gives another hash here.
  EXPECT_NE(SeenPairHash{}({1, 2}), SeenPairHash{}({2, 1}));
}

TEST(GroupSession, LoadFromAnchor) {
  struct Case {
    std::uint8_t version;
    bool control_id_is_group_id;
  };
  // Versions 0 and 1 keep the group id as control id; versions 2 and 3 derive it with ctrl_id_v2
  // from the stored key.
  for (const Case c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{3, false}}) {
    // An anchor whose rotation is at index 77 gives the session epoch 77, and its seen_epoch too.
    GroupAnchor anchor(crypto::OnionRotation(test_key("rotation key"), 77));
    anchor.send_counters = {1, 2};
    anchor.inbox_cursors = {3, 4};
    anchor.chain_value = 0x1122334455667788;
    anchor.slot_number = 3;
    anchor.admin_contact = 17;
    anchor.control_header = ControlHeader{c.version, test_key("control key")};
    const GroupSession s = load_group_session(anchor, group_key(), test_key("a account"));
    EXPECT_EQ(s.epoch, 77u);
    EXPECT_EQ(s.seen_epoch, 77u);
    EXPECT_EQ(s.wrap_seed.index(), 77u);
    EXPECT_EQ(crypto::to_hex(s.wrap_seed.key()), crypto::to_hex(test_key("rotation key").view()));
    EXPECT_EQ(s.send_counters, anchor.send_counters);
    EXPECT_EQ(s.inbox_cursors, anchor.inbox_cursors);
    EXPECT_EQ(s.chain_value, anchor.chain_value);
    EXPECT_EQ(s.slot_number, 3);
    EXPECT_EQ(s.admin_contact, 17);
    EXPECT_EQ(s.group_id, crypto::group_id(group_key()));
    // The member key pair depends only on the account secret and the group id, so it matches a
    // fresh session for the same account and group key.
    EXPECT_EQ(s.member_public, session_member("a").member_public);
    EXPECT_EQ(s.control_header.version, c.version);
    if (c.control_id_is_group_id) {
      EXPECT_EQ(crypto::to_hex(s.control_id.view()), crypto::to_hex(s.group_id));
    } else {
      EXPECT_TRUE(s.control_id == crypto::ctrl_id_v2(test_key("control key")));
    }
    EXPECT_FALSE(s.roster);
    EXPECT_FALSE(s.group_secret);
    // rewind_mark and empty_polls are not in the anchor, so a loaded session starts them at zero.
    EXPECT_EQ(s.rewind_mark, 0u);
    EXPECT_EQ(s.empty_polls, 0u);

    // And back: the anchor the session stores is the one it came from.
    const GroupAnchor again = group_anchor_from_session(s);
    EXPECT_EQ(again.epoch(), 77u);
    EXPECT_EQ(crypto::to_hex(again.wrap_seed.key()), crypto::to_hex(anchor.wrap_seed.key()));
    EXPECT_EQ(again.send_counters, anchor.send_counters);
    EXPECT_EQ(again.inbox_cursors, anchor.inbox_cursors);
    EXPECT_EQ(again.chain_value, anchor.chain_value);
    EXPECT_EQ(again.slot_number, 3);
    EXPECT_EQ(again.admin_contact, 17);
    EXPECT_EQ(again.control_header.version, c.version);
    EXPECT_TRUE(again.control_header.control_key == anchor.control_header.control_key);
  }
}

}  // namespace
}  // namespace qv::core
