#include "core/group_control.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/group_inbox.hpp"
#include "crypto/address.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/groupkeys.hpp"
#include "crypto/labels.hpp"
#include "tests/fixtures/group_world.hpp"

namespace qv::core {
namespace {

using crypto::Array;
using crypto::ByteView;
using crypto::SealedReplica;
using testing::cheap_solve;
using testing::GroupWorld;
using testing::part_views;
using testing::test_key;

// What the relay holds: every part of every plan, under the address its
// write lands at.
struct Relay {
  std::map<Array<32>, SealedReplica> slots;

  void take(const GroupPublishPlan& plan) {
    for (const BoxWrite& w : plan.writes) {
      slots[crypto::effective_slot(w.header.slot, w.header.write_key)] = w.part;
    }
  }
  std::optional<std::vector<SealedReplica>> fetch(const BoxCandidate& c) const {
    std::vector<SealedReplica> parts;
    for (const Array<32>& a : c.addresses) {
      const auto it = slots.find(a);
      if (it == slots.end()) return std::nullopt;
      parts.push_back(it->second);
    }
    return parts;
  }
};

// A member's sync: the first candidate whose three parts are all there is
// applied.
BoxResult sync(GroupSession& s, const Relay& relay, std::uint64_t now) {
  for (const BoxCandidate& c : group_period_slots(s, now)) {
    const auto parts = relay.fetch(c);
    if (!parts) continue;
    const auto views = part_views(*parts);
    return apply_group_control_box(s, c.period, c.epoch, views);
  }
  return BoxResult{BoxOutcome::Unreadable, 0, 0};  // nothing found: a result no box gives
}

// Every write is signed under its blinded key, paid for at its effective
// slot, and lies where a member holding the n-th key pair's control id
// looks for it.
void check_writes(const GroupPublishPlan& plan, const std::vector<const GroupSession*>& by_pair,
                  std::uint64_t epoch, std::uint64_t first_period, std::size_t periods) {
  ASSERT_EQ(plan.writes.size(), periods * by_pair.size() * 3);
  for (std::size_t i = 0; i < plan.writes.size(); ++i) {
    const BoxWrite& w = plan.writes[i];
    const std::size_t box = i / 3, part = i % 3;
    const std::uint64_t period = first_period + box / by_pair.size();
    const GroupSession& reader = *by_pair[box % by_pair.size()];
    EXPECT_EQ(w.header.kind, kAuthorizedWrite);
    EXPECT_TRUE(crypto::ed25519_verify(w.header.write_key, w.header.signature,
                                       crypto::wauth_message_digest(w.header.slot, w.part)))
        << "write " << i;
    const Array<32> address = crypto::effective_slot(w.header.slot, w.header.write_key);
    const auto expected = box_part_addresses(reader, period, epoch);
    ASSERT_TRUE(expected);
    EXPECT_EQ(address, (*expected)[part]) << "write " << i;
    EXPECT_TRUE(testing::cheap_passes(crypto::as_bytes(crypto::label::kPowKv), address, w.part,
                                      w.header.work))
        << "write " << i;
  }
}

TEST(BoxPeriod, SeventyTwoHourSlices) {
  EXPECT_EQ(box_period(0), 0u);
  EXPECT_EQ(box_period(259199), 0u);
  EXPECT_EQ(box_period(259200), 1u);
  EXPECT_EQ(box_period(1'750'000'000), 6751u);
}

TEST(ControlKeys, EachVersionDerivesItsKeys) {
  const auto acct = test_key("account");
  const ControlKeys v1 = control_keys_v1(acct, 2, 5);
  const ControlKeys v2 = control_keys_v2(acct, 2, 5);
  const ControlKeys v3 = admin_control_keys(acct, 2, 5);
  const auto seed = crypto::group_wauth_seed(acct, 2, 5);
  const Array<32> pub = crypto::wauth_public_key(group_write_key(acct, 2, 5));

  EXPECT_EQ(v1.version, 1);
  EXPECT_TRUE(v1.control_secret == crypto::ctrl_mac_key_v1(seed));
  EXPECT_TRUE(v1.mac_key == v1.control_secret);
  EXPECT_EQ(crypto::to_hex(v1.control_id.view()), crypto::to_hex(crypto::group_id(pub)));
  EXPECT_EQ(group_id_from_identity(v1), crypto::group_id(pub));

  EXPECT_EQ(v2.version, 2);
  EXPECT_TRUE(v2.control_secret == crypto::ctrl_secret_v2(seed));
  EXPECT_TRUE(v2.mac_key == crypto::ctrl_mac_key_v2(v2.control_secret));
  EXPECT_TRUE(v2.control_id == crypto::ctrl_id_v2(v2.control_secret));

  EXPECT_EQ(v3.version, 3);
  EXPECT_TRUE(v3.control_secret == v2.control_secret);
  EXPECT_TRUE(v3.control_id == v2.control_id);
  EXPECT_EQ(crypto::wauth_public_key(v3.write_key), pub);

  // control_keys_for by header: unknown versions fall back to version 1.
  for (const std::uint8_t version : {0, 1, 7}) {
    const ControlKeys k = control_keys_for(acct, 2, 5, ControlHeader{version, test_key("x")});
    EXPECT_EQ(k.version, 1) << int(version);
    EXPECT_TRUE(k.control_id == v1.control_id) << int(version);
  }
  EXPECT_TRUE(control_keys_for(acct, 2, 5, ControlHeader{2, test_key("x")}).control_id ==
              v2.control_id);
  const ControlKeys from_header = control_keys_for(acct, 2, 5, ControlHeader{3, test_key("cur")});
  EXPECT_EQ(from_header.version, 3);
  EXPECT_TRUE(from_header.control_secret == test_key("cur"));
  EXPECT_TRUE(from_header.control_id == crypto::ctrl_id_v2(test_key("cur")));
  EXPECT_TRUE(from_header.mac_key == crypto::ctrl_mac_key_v2(test_key("cur")));
}

TEST(ControlKeys, IsMyWriteKey) {
  const auto acct = test_key("account");
  const Array<32> pub = crypto::wauth_public_key(group_write_key(acct, 1, 0));
  EXPECT_TRUE(is_my_write_key(acct, 1, 0, pub));
  EXPECT_FALSE(is_my_write_key(acct, 1, 0, std::nullopt));
  EXPECT_FALSE(is_my_write_key(acct, 1, 1, pub));  // another generation
  EXPECT_FALSE(is_my_write_key(acct, 2, 0, pub));  // another slot
}

TEST(ControlMacKey, ByVersion) {
  const auto k = test_key("control key");
  EXPECT_FALSE(control_mac_key(ControlHeader{0, k.clone()}));
  EXPECT_FALSE(control_mac_key(ControlHeader{4, k.clone()}));
  EXPECT_TRUE(*control_mac_key(ControlHeader{1, k.clone()}) == k);
  EXPECT_TRUE(*control_mac_key(ControlHeader{2, k.clone()}) == crypto::ctrl_mac_key_v2(k));
  EXPECT_TRUE(*control_mac_key(ControlHeader{3, k.clone()}) == crypto::ctrl_mac_key_v2(k));
}

TEST(GroupPeriodSlots, CandidateOrderAndPeriodZero) {
  GroupWorld w(3, 40);
  for (const std::uint64_t now : {std::uint64_t{5}, std::uint64_t{259200 * 7 + 3}}) {
    const std::uint64_t c = box_period(now), p = c > 0 ? c - 1 : 0;
    const auto slots = group_period_slots(w.admin, now);
    ASSERT_EQ(slots.size(), 4u);
    const std::pair<std::uint64_t, std::uint64_t> want[4] = {{c, 41}, {c, 40}, {p, 41}, {p, 40}};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(slots[i].period, want[i].first);
      EXPECT_EQ(slots[i].epoch, want[i].second);
      EXPECT_EQ(slots[i].addresses, *box_part_addresses(w.admin, want[i].first, want[i].second));
    }
  }
  // A group key that is no valid point gives no address at all.
  GroupSession broken = w.member_session(0);
  broken.group_key.fill(0xFF);
  EXPECT_TRUE(group_period_slots(broken, w.now).empty());
  EXPECT_FALSE(box_part_addresses(broken, 1, 1));
}

// The whole life of a version-3 group seen from its members: admission,
// new epochs with the rotating control secret, eviction, a member left out,
// and the boxes a member must refuse.
TEST(ControlBoxWalk, Version3AdminToMembers) {
  const std::uint64_t e = 1000;
  GroupWorld w(3, e);
  Relay relay;
  const std::uint64_t c = box_period(w.now);

  // The first box: the administrator alone. Twelve writes; the first three
  // are period c under the control id the administrator held.
  GroupSession holder = w.member_session(0);  // reads as the administrator did
  w.publish_first();
  relay.take(*w.last_plan);
  {
    ASSERT_EQ(w.last_plan->writes.size(), 12u);
    GroupSession next_holder = w.member_session(0);
    next_holder.control_header.version = 3;
    next_holder.control_header.control_key = w.last_plan->record.ctrl_secret->clone();
    next_holder.control_id = crypto::ctrl_id_v2(*w.last_plan->record.ctrl_secret);
    check_writes(*w.last_plan, {&holder, &next_holder}, e, c, 2);
  }
  EXPECT_TRUE(w.admin.group_secret);
  EXPECT_EQ(w.admin.epoch, e);

  // e + 1: A and B join. The administrator's own session advances and its
  // control secret moves on; the admission hands members the new header.
  const ControlHeader h0 = w.header();
  w.publish_next({"A", "B"});
  relay.take(*w.last_plan);
  EXPECT_EQ(w.admin.epoch, e + 1);
  EXPECT_FALSE(w.header().control_key == h0.control_key);
  EXPECT_TRUE(w.header().control_key == *w.last_plan->record.ctrl_secret);
  GroupSession a = w.member_session(1);
  GroupSession b = w.member_session(2);
  {
    GroupSession old_holder = w.member_session(1);
    old_holder.control_header = testing::copy_header(h0);
    old_holder.control_id = crypto::ctrl_id_v2(h0.control_key);
    check_writes(*w.last_plan, {&old_holder, &a}, e + 1, c, 2);
  }

  EXPECT_EQ(sync(a, relay, w.now), (BoxResult{BoxOutcome::Unlocked, e + 1, 3}));
  EXPECT_TRUE(*a.group_secret == w.group_secret);
  EXPECT_EQ(*a.roster, w.roster);
  EXPECT_EQ(my_roster_index(a), 1);
  EXPECT_EQ(sync(b, relay, w.now), (BoxResult{BoxOutcome::Unlocked, e + 1, 3}));
  // The same box again: nothing new.
  EXPECT_EQ(sync(a, relay, w.now), (BoxResult{BoxOutcome::Unchanged, e + 1, 3}));

  // e + 2: C joins. A advances: counters, cursors, seen state and the
  // membership flag start over, and its control id follows the
  // administrator's.
  a.send_counters = {5, 6};
  a.inbox_cursors = {7, 8};
  a.membership_changing = true;
  ASSERT_EQ(mark_seen(a, 0, 2, 3).verdict, SeenVerdict::Fresh);
  ASSERT_EQ(mark_seen(a, 0, 2, 9).gap, 5u);
  w.publish_next({"C"});
  relay.take(*w.last_plan);
  EXPECT_EQ(sync(a, relay, w.now), (BoxResult{BoxOutcome::Advanced, e + 2, 4}));
  EXPECT_EQ(a.epoch, e + 2);
  EXPECT_EQ(a.wrap_seed.index(), e + 2);
  EXPECT_EQ(a.send_counters, (std::array<std::uint64_t, 2>{0, 0}));
  EXPECT_EQ(a.inbox_cursors, (std::array<std::uint64_t, 2>{0, 0}));
  EXPECT_FALSE(a.membership_changing);
  EXPECT_TRUE(a.seen_messages.pairs.empty());
  EXPECT_FALSE(a.seen_messages.latest[2]);
  EXPECT_TRUE(a.gaps.empty());
  EXPECT_EQ(a.seen_epoch, e + 2);
  EXPECT_TRUE(a.control_id == w.admin.control_id);
  EXPECT_TRUE(a.control_header.control_key == w.admin.control_header.control_key);
  EXPECT_TRUE(*a.group_secret == w.group_secret);
  GroupSession cm = w.member_session(3);
  EXPECT_EQ(sync(cm, relay, w.now).outcome, BoxOutcome::Unlocked);
  EXPECT_EQ(sync(b, relay, w.now).outcome, BoxOutcome::Advanced);

  // A fork: a box of e + 3 that does not continue A's chain, and one of
  // A's own epoch with another roster. Both leave A as it was.
  const std::uint64_t chain = a.chain_value;
  for (const std::uint64_t fork_epoch : {e + 3, e + 2}) {
    GroupPlanInput fork{};
    fork.roster = w.roster;
    fork.roster.version = fork_epoch;
    fork.roster.prev_digest = crypto::sha256(crypto::as_bytes("not the chain"));
    fork.roster.group_name = "çatal";
    for (const auto& r : w.rotations) fork.rotations.emplace_back(r.key(), r.index());
    fork.new_secret = test_key("fork secret");
    const auto plan = build_group_publish(w.keys(), w.slot, fork, w.now, cheap_solve);
    ASSERT_TRUE(plan);
    std::vector<SealedReplica> parts;
    for (std::size_t j = 0; j < 3; ++j) parts.push_back(plan->writes[j].part);
    const auto views = part_views(parts);
    EXPECT_EQ(apply_group_control_box(a, c, fork_epoch, views).outcome, BoxOutcome::ChainBroken)
        << fork_epoch;
    EXPECT_EQ(a.epoch, e + 2);
    EXPECT_EQ(a.chain_value, chain);
    EXPECT_TRUE(*a.group_secret == w.group_secret);
  }

  // e + 3: B is removed with an eviction wrap.
  w.publish_next({}, {2}, true);
  relay.take(*w.last_plan);
  EXPECT_EQ(sync(b, relay, w.now).outcome, BoxOutcome::EvictionApplied);
  EXPECT_FALSE(b.group_secret);
  EXPECT_FALSE(b.roster);
  EXPECT_EQ(b.epoch, e + 2);
  EXPECT_EQ(seal_group_message(b, 0, crypto::as_bytes("x"), cheap_solve).error(),
            GroupSendError::NoSecret);
  EXPECT_EQ(sync(a, relay, w.now), (BoxResult{BoxOutcome::Advanced, e + 3, 3}));
  EXPECT_EQ(my_roster_index(cm), 3);
  EXPECT_EQ(sync(cm, relay, w.now).outcome, BoxOutcome::Advanced);
  EXPECT_EQ(my_roster_index(cm), 2);

  // e + 4: D joins and is then left out of e + 5 without an eviction wrap:
  // an authentic box that does not list D.
  w.publish_next({"D"});
  relay.take(*w.last_plan);
  GroupSession d = w.member_session(3);
  EXPECT_EQ(sync(d, relay, w.now).outcome, BoxOutcome::Unlocked);
  w.publish_next({}, {3}, false);
  relay.take(*w.last_plan);
  EXPECT_EQ(sync(d, relay, w.now), (BoxResult{BoxOutcome::NotListed, e + 5, std::nullopt}));
  EXPECT_TRUE(d.group_secret);  // nothing applied
  EXPECT_EQ(d.epoch, e + 4);

  // Boxes A must refuse as unreadable: a part missing, a part changed, the
  // parts out of order, and parts that are not a box at all.
  ASSERT_EQ(sync(a, relay, w.now).outcome, BoxOutcome::Advanced);  // e + 4
  ASSERT_EQ(sync(a, relay, w.now).outcome, BoxOutcome::Advanced);  // e + 5
  // In version 3 A now holds the control id of the second key pair: the
  // box it reads is writes 3 to 5.
  const auto box = w.box(3);
  auto views = part_views(box);
  EXPECT_EQ(apply_group_control_box(a, c, e + 5, part_views(w.box(0))).outcome,
            BoxOutcome::Unreadable);
  EXPECT_EQ(apply_group_control_box(a, c, e + 5, std::span(views).first(2)).outcome,
            BoxOutcome::Unreadable);
  for (std::size_t part = 0; part < 3; ++part) {
    auto changed = box;
    changed[part][2000] ^= 1;
    const auto cv = part_views(changed);
    EXPECT_EQ(apply_group_control_box(a, c, e + 5, cv).outcome, BoxOutcome::Unreadable) << part;
  }
  std::vector<SealedReplica> swapped{box[0], box[2], box[1]};
  EXPECT_EQ(apply_group_control_box(a, c, e + 5, part_views(swapped)).outcome,
            BoxOutcome::Unreadable);
  EXPECT_EQ(apply_group_control_box(a, c + 1, e + 5, views).outcome, BoxOutcome::Unreadable);
  EXPECT_EQ(a.epoch, e + 5);
  EXPECT_EQ(apply_group_control_box(a, c, e + 5, views),
            (BoxResult{BoxOutcome::Unchanged, e + 5, 3}));

  // A wrap seed that already moved past the box's epoch.
  GroupSession ahead = w.member_session(1);
  ahead.epoch = e + 1;  // an anchor whose epoch lags its own wrap seed
  ASSERT_TRUE(crypto::advance_onion_rotation(ahead.wrap_seed, e + 9));
  ahead.control_header = w.header();
  ahead.control_id = w.admin.control_id.clone();
  EXPECT_EQ(apply_group_control_box(ahead, c, e + 5, views).outcome, BoxOutcome::RotationBehind);
  EXPECT_FALSE(ahead.group_secret);
}

// Versions 1 and 2 keep one control id: six writes per publish, and a box
// of an older epoch is still found and left alone.
TEST(ControlBoxWalk, Versions1And2) {
  for (const std::uint8_t version : {1, 2}) {
    SCOPED_TRACE(int(version));
    const std::uint64_t e = 77;
    GroupWorld w(version, e);
    Relay relay;
    const std::uint64_t c = box_period(w.now);
    if (version == 1) {
      EXPECT_EQ(crypto::to_hex(w.admin.control_id.view()), crypto::to_hex(w.admin.group_id));
    } else {
      EXPECT_TRUE(w.admin.control_id == crypto::ctrl_id_v2(w.admin.control_header.control_key));
    }
    w.publish_first();
    relay.take(*w.last_plan);
    EXPECT_FALSE(w.last_plan->record.ctrl_secret);
    w.publish_next({"A"});
    relay.take(*w.last_plan);
    GroupSession a = w.member_session(1);
    check_writes(*w.last_plan, {&a}, e + 1, c, 2);
    EXPECT_EQ(sync(a, relay, w.now), (BoxResult{BoxOutcome::Unlocked, e + 1, 2}));
    const auto box_e1 = w.box(0);
    w.publish_next({"B"});
    relay.take(*w.last_plan);
    EXPECT_EQ(sync(a, relay, w.now), (BoxResult{BoxOutcome::Advanced, e + 2, 3}));
    EXPECT_TRUE(a.control_id == w.admin.control_id);  // no rotation below version 3
    // The older box: Unchanged, and nothing in the session moves.
    const std::uint64_t chain = a.chain_value;
    EXPECT_EQ(apply_group_control_box(a, c, e + 1, part_views(box_e1)),
              (BoxResult{BoxOutcome::Unchanged, std::nullopt, std::nullopt}));
    EXPECT_EQ(a.epoch, e + 2);
    EXPECT_EQ(a.chain_value, chain);
    EXPECT_EQ(a.roster->keys.size(), 3u);
    // A box found only in the previous period is still applied.
    GroupSession b = w.member_session(2);
    EXPECT_EQ(sync(b, relay, w.now + 259200).outcome, BoxOutcome::Unlocked);
  }
}

// Without a control header there is no MAC key: an eviction wrap is
// applied as it is, and a box without a wrap for the user cannot be told
// from a forgery, so it is unreadable.
TEST(ControlBoxWalk, HeaderVersion0) {
  GroupWorld w(1, 500);
  Relay relay;
  w.publish_first();
  w.publish_next({"A", "B"});
  relay.take(*w.last_plan);
  GroupSession a = w.member_session(1);
  GroupSession b = w.member_session(2);
  a.control_header = ControlHeader{};
  b.control_header = ControlHeader{};
  ASSERT_EQ(sync(a, relay, w.now).outcome, BoxOutcome::Unlocked);  // control id = group id
  ASSERT_EQ(sync(b, relay, w.now).outcome, BoxOutcome::Unlocked);
  w.publish_next({}, {1}, true);  // A evicted
  relay.take(*w.last_plan);
  EXPECT_EQ(sync(a, relay, w.now).outcome, BoxOutcome::EvictionApplied);
  EXPECT_EQ(sync(b, relay, w.now).outcome, BoxOutcome::Advanced);
  w.publish_next({}, {1}, false);  // B left out without a wrap
  relay.take(*w.last_plan);
  EXPECT_EQ(sync(b, relay, w.now).outcome, BoxOutcome::Unreadable);
  EXPECT_EQ(b.epoch, 502u);
}

TEST(GroupPublish, RefusesBeforeAnyWork) {
  GroupWorld w(3, 10);
  w.publish_first();
  w.publish_next({"A", "B"});
  int solves = 0;
  const PowSolver counting = [&](ByteView d, crypto::View<32> s, ByteView p) {
    ++solves;
    return cheap_solve(d, s, p);
  };
  auto input_for = [&](std::uint64_t version) {
    GroupPlanInput in{};
    in.roster = w.roster;
    in.roster.version = version;
    in.roster.prev_digest = crypto::roster_digest(w.roster);
    for (const auto& r : w.rotations) in.rotations.emplace_back(r.key(), r.index());
    in.new_secret = test_key("next");
    return in;
  };
  const ControlKeys keys = w.keys();

  GroupPlanInput short_rotations = input_for(12);
  short_rotations.rotations.pop_back();
  EXPECT_FALSE(build_group_publish(keys, w.slot, short_rotations, w.now, counting));

  GroupPlanInput bad_contacts = input_for(12);
  bad_contacts.contacts = {255, 3};
  EXPECT_FALSE(build_group_publish(keys, w.slot, bad_contacts, w.now, counting));

  // One rotation already past the epoch: refused, and the rotations given
  // are left exactly as they were.
  GroupPlanInput behind = input_for(12);
  behind.rotations[0] = crypto::OnionRotation(w.rotations[0].key(), 13);
  behind.rotations[1] = crypto::OnionRotation(w.rotations[1].key(), 11);
  EXPECT_FALSE(build_group_publish(keys, w.slot, behind, w.now, counting));
  EXPECT_EQ(behind.rotations[1].index(), 11u);
  EXPECT_EQ(crypto::to_hex(behind.rotations[1].key()), crypto::to_hex(w.rotations[1].key()));

  // A roster its readers would refuse.
  GroupPlanInput bad_name = input_for(12);
  bad_name.roster.group_name = " boşluklu ";
  EXPECT_FALSE(build_group_publish(keys, w.slot, bad_name, w.now, counting));
  EXPECT_EQ(solves, 0);

  // A good plan leaves its input as it was too: the plan holds advanced
  // copies.
  GroupPlanInput good = input_for(12);
  good.rotations[1] = crypto::OnionRotation(w.rotations[1].key(), 11);
  good.contacts = {255, 4, 9};
  const auto plan = build_group_publish(keys, w.slot, good, w.now, counting);
  ASSERT_TRUE(plan);
  EXPECT_EQ(solves, 12);
  EXPECT_EQ(good.rotations[1].index(), 11u);
  for (const auto& r : plan->record.member_wrap_seeds) EXPECT_EQ(r.index(), 12u);
  EXPECT_EQ(plan->record.member_contacts, good.contacts);
  EXPECT_EQ(plan->record.wrap_index, 12u);
  EXPECT_EQ(plan->record.box_period, box_period(w.now));
  EXPECT_EQ(plan->record.roster_check, roster_check_of(good.roster));
  EXPECT_TRUE(*plan->record.ctrl_secret ==
              crypto::ctrl_secret_v3(keys.control_secret, good.new_secret, 12));
  EXPECT_EQ(plan->record.slot_number, w.slot);

  const PendingBoxParts own = pending_publish_parts(*plan);
  EXPECT_EQ(own.period, plan->record.box_period);
  EXPECT_EQ(own.epoch, 12u);
  ASSERT_EQ(own.parts.size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(own.parts[j], plan->writes[j].part);
  GroupPublishPlan empty;
  EXPECT_TRUE(pending_publish_parts(empty).parts.empty());
}

// A refresh writes the published box again for the periods members would
// miss, under the control id they hold.
TEST(GroupRefresh, WritesTheMissingPeriods) {
  for (const std::uint8_t version : {2, 3}) {
    SCOPED_TRACE(int(version));
    GroupWorld w(version, 300);
    w.publish_first();
    w.publish_next({"A"});
    const AdminGroupRecord& record = w.last_plan->record;
    const std::uint64_t l = record.box_period;
    ASSERT_EQ(l, box_period(w.now));
    EXPECT_TRUE(admin_record_matches_roster(record, w.roster));

    auto input_of = [&] {
      GroupPlanInput in{};
      in.roster = w.roster;
      for (const auto& r : record.member_wrap_seeds) in.rotations.emplace_back(r.key(), r.index());
      in.new_secret = w.group_secret.clone();
      return in;
    };
    const ControlKeys keys = w.keys();
    const std::uint64_t day = kBoxPeriodSeconds;
    // Still current: at the record's own period, and before it.
    EXPECT_FALSE(build_group_refresh(keys, input_of(), w.now, record, cheap_solve));
    EXPECT_FALSE(build_group_refresh(keys, input_of(), w.now - day, record, cheap_solve));

    // One period later only the next one is missing.
    const auto one = build_group_refresh(keys, input_of(), w.now + day, record, cheap_solve);
    ASSERT_TRUE(one);
    GroupSession reader = w.member_session(1);
    check_writes(*one, {&reader}, 301, l + 2, 1);
    EXPECT_EQ(one->record.box_period, l + 1);

    // Three periods later both the current and the next one are; a member
    // who never synced finds the box there.
    const std::uint64_t later = w.now + 3 * day;
    const auto three = build_group_refresh(keys, input_of(), later, record, cheap_solve);
    ASSERT_TRUE(three);
    check_writes(*three, {&reader}, 301, l + 3, 2);
    EXPECT_EQ(three->record.box_period, l + 3);
    EXPECT_EQ(three->record.wrap_index, 301u);
    EXPECT_EQ(three->record.roster_check, record.roster_check);
    EXPECT_EQ(three->record.member_contacts, record.member_contacts);
    EXPECT_EQ(three->record.slot_number, record.slot_number);
    EXPECT_EQ(three->record.ctrl_secret.has_value(), version == 3);
    Relay old_relay;
    old_relay.take(*w.last_plan);
    GroupSession late = w.member_session(1);
    EXPECT_EQ(sync(late, old_relay, later).outcome, BoxOutcome::Unreadable);  // nothing there
    Relay relay;
    relay.take(*three);
    EXPECT_EQ(sync(late, relay, later), (BoxResult{BoxOutcome::Unlocked, 301, 2}));
    EXPECT_TRUE(*late.group_secret == w.group_secret);

    // A record of another epoch, or rotations that do not match: none.
    GroupPlanInput wrong_epoch = input_of();
    wrong_epoch.roster.version = 302;
    EXPECT_FALSE(build_group_refresh(keys, wrong_epoch, later, record, cheap_solve));
    GroupPlanInput short_rotations = input_of();
    short_rotations.rotations.pop_back();
    EXPECT_FALSE(build_group_refresh(keys, short_rotations, later, record, cheap_solve));
  }
}

TEST(AdminRecord, MatchesItsRoster) {
  GroupWorld w(3, 5);
  w.publish_first();
  w.publish_next({"A"});
  const AdminGroupRecord& record = w.last_plan->record;
  EXPECT_TRUE(admin_record_matches_roster(record, w.roster));
  crypto::Roster renamed = w.roster;
  renamed.group_name = "başka";
  EXPECT_FALSE(admin_record_matches_roster(record, renamed));
  crypto::Roster shorter = w.roster;
  shorter.keys.pop_back();
  EXPECT_FALSE(admin_record_matches_roster(record, shorter));
}

// After an unlock a session is rebuilt from its anchor without secret and
// roster; the box of its own epoch gives them back.
TEST(ControlBoxWalk, ReloadedSessionUnlocksAgain) {
  GroupWorld w(3, 60);
  Relay relay;
  w.publish_first();
  w.publish_next({"A"});
  relay.take(*w.last_plan);
  GroupSession a = w.member_session(1);  // admitted with the header of epoch 61
  ASSERT_EQ(sync(a, relay, w.now).outcome, BoxOutcome::Unlocked);
  w.publish_next({"B"});
  relay.take(*w.last_plan);
  ASSERT_EQ(sync(a, relay, w.now).outcome, BoxOutcome::Advanced);
  a.send_counters = {3, 4};
  a.inbox_cursors = {5, 6};

  const GroupAnchor anchor = group_anchor_from_session(a);
  GroupSession back = load_group_session(anchor, w.admin.group_key, w.members[1].account);
  EXPECT_FALSE(back.group_secret);
  EXPECT_FALSE(back.roster);
  EXPECT_EQ(back.epoch, 62u);
  EXPECT_EQ(back.send_counters, a.send_counters);
  EXPECT_EQ(back.inbox_cursors, a.inbox_cursors);
  EXPECT_EQ(back.chain_value, a.chain_value);
  EXPECT_TRUE(back.control_id == a.control_id);
  EXPECT_EQ(seal_group_message(back, 0, crypto::as_bytes("x"), cheap_solve).error(),
            GroupSendError::NoSecret);
  EXPECT_EQ(sync(back, relay, w.now), (BoxResult{BoxOutcome::Unlocked, 62, 3}));
  // The same epoch keeps the counters and cursors.
  EXPECT_EQ(back.send_counters, a.send_counters);
  EXPECT_EQ(back.inbox_cursors, a.inbox_cursors);
  EXPECT_TRUE(*back.group_secret == w.group_secret);

  // The administrator's own session reloads the same way.
  const GroupSession admin = load_group_session(
      group_anchor_from_session(w.admin),
      crypto::wauth_public_key(group_write_key(w.admin_account, w.slot, w.generation)),
      w.admin_account);
  EXPECT_EQ(admin.admin_contact, kContactRefSelf);
  EXPECT_EQ(admin.member_public, w.admin.member_public);
  EXPECT_TRUE(admin.control_id == w.admin.control_id);
}

}  // namespace
}  // namespace qv::core
