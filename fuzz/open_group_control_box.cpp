// open_group_control_box and apply_group_control_box take three parts a
// relay handed out and move a member's group session: its epoch, its chain
// of roster digests, its control id, its roster and group secret, or its
// eviction. The harness sets up a real group (the administrator of
// tests/fixtures/group_world.hpp publishing the box that admits members A
// and B, in control version 1, 2 or 3) and feeds boxes to member A.
//
// Byte 0: bits 0-1 the control version (1, 2, 3; 0 counts as 3), bit 2
// whether A has already applied the administrator's real box (else it has
// only its admission), bit 3 whether A's counters, cursors, gaps and the
// membership flag are set (so that a reset shows), bits 4-5 the mode:
//  0: re-sealed box. The rest of the input decides a box that the harness
//     builds with the real box builder: its epoch (A's epoch − 2 .. + 3),
//     period, roster (members from A, the administrator, B or raw keys,
//     group and member names from the input, the previous digest that
//     continues A's chain or other bytes), for each roster position the
//     wrap seed (A's seed of the epoch, A's seed of the next epoch, or
//     another), eviction wraps, the group secret, and whether the control
//     id, MAC key, period and epoch are the ones A uses. The outcome and
//     the session afterwards must be exactly what the rules give.
//  1: relay bytes. An honest box of A's next epoch whose parts the input
//     replaces, flips a bit of or cuts, handed over as 0 to 4 parts;
//     nothing but the three untouched parts may change the session.
//  2: re-sealed plaintext. An honest box of the next epoch, one of whose
//     part plaintexts the input overwrites, cuts or extends before the
//     harness seals it again under the part key; the general rules must
//     hold whatever the outcome.
//
// The general rules checked after every box: the wrap seed's index equals
// the epoch; a box that is refused, older, or does not list A changes
// nothing; an eviction forgets only the secret and the roster; an applied
// box leaves the epoch, roster, secret and chain value of that box (the
// chain value the start of the roster's digest, the roster's version the
// epoch), and a newer epoch also starts counters, cursors, seen state and
// the membership flag over and, in version 3, moves the control secret on.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/group_control.hpp"
#include "core/group_session.hpp"
#include "crypto/groupctl.hpp"
#include "crypto/groupkeys.hpp"
#include "crypto/groupmsg.hpp"
#include "crypto/hash.hpp"
#include "crypto/labels.hpp"
#include "crypto/roster.hpp"
#include "crypto/rotation.hpp"
#include "crypto/sealing.hpp"
#include "fuzz_check.hpp"
#include "tests/fixtures/group_world.hpp"

using namespace qv;
using namespace qv::crypto;
using core::BoxOutcome;
using core::BoxResult;
using core::GroupSession;
using qv::fuzz::check;

namespace {

constexpr std::uint64_t kFirstEpoch = 7000;

// Reads the input front to back; zeros once it runs out.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const std::uint8_t b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }
  Array<32> key() {
    Array<32> k{};
    for (auto& b : k) b = byte();
    return k;
  }
  std::string text(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n && !rest_.empty(); ++i) s += static_cast<char>(byte());
    return s;
  }
  Bytes take(std::size_t n) {
    n = std::min(n, rest_.size());
    Bytes b(rest_.begin(), rest_.begin() + static_cast<long>(n));
    rest_ = rest_.subspan(n);
    return b;
  }

 private:
  ByteView rest_;
};

std::uint64_t first_u64(Key32 digest) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{digest[i]} << (8 * i);
  return v;
}

Array<32> copy32(Key32 k) {
  Array<32> a{};
  std::ranges::copy(k, a.begin());
  return a;
}

// The administrator's group, set up once per control version: A and B
// admitted at kFirstEpoch + 1.
struct World {
  testing::GroupWorld group;
  std::vector<SealedReplica> a_box;  // the real box A reads at kFirstEpoch + 1
  std::uint64_t period = 0;

  explicit World(std::uint8_t version) : group(version, kFirstEpoch) {
    group.publish_first();
    group.publish_next({"A", "B"});
    period = core::box_period(group.now);
    // Version 3 writes each box under the control id the members held and
    // under the one they derive next; A was admitted with the new one.
    a_box = group.box(version == 3 ? 3 : 0);
  }
};

World& world(std::uint8_t version) {
  static std::unique_ptr<World> worlds[4];
  if (!worlds[version]) worlds[version] = std::make_unique<World>(version);
  return *worlds[version];
}

// Everything of a session that a box may touch.
struct Snapshot {
  std::uint64_t epoch, wrap_index, chain_value, seen_epoch;
  Array<32> wrap_key, control_id, control_key, member_public;
  std::uint8_t header_version;
  std::optional<Roster> roster;
  std::optional<Array<32>> group_secret;
  std::array<std::uint64_t, 2> send_counters, inbox_cursors;
  bool membership_changing;
  std::map<std::uint8_t, std::uint64_t> gaps;

  explicit Snapshot(const GroupSession& s)
      : epoch(s.epoch),
        wrap_index(s.wrap_seed.index()),
        chain_value(s.chain_value),
        seen_epoch(s.seen_epoch),
        wrap_key(copy32(s.wrap_seed.key())),
        control_id(copy32(s.control_id.view())),
        control_key(copy32(s.control_header.control_key.view())),
        member_public(s.member_public),
        header_version(s.control_header.version),
        roster(s.roster),
        group_secret(s.group_secret ? std::optional(copy32(s.group_secret->view())) : std::nullopt),
        send_counters(s.send_counters),
        inbox_cursors(s.inbox_cursors),
        membership_changing(s.membership_changing),
        gaps(s.gaps) {}
  bool operator==(const Snapshot&) const = default;
};

// The rules every outcome keeps, whatever the box was.
void check_general(const Snapshot& before, const GroupSession& s, std::uint64_t epoch,
                   const BoxResult& r) {
  const Snapshot after(s);
  check(s.wrap_seed.index() == s.epoch);
  check(after.member_public == before.member_public);
  switch (r.outcome) {
    case BoxOutcome::Unreadable:
    case BoxOutcome::ChainBroken:
    case BoxOutcome::RotationBehind:
      check(after == before && !r.epoch && !r.members);
      return;
    case BoxOutcome::NotListed:
      check(after == before && r.epoch == epoch && !r.members);
      return;
    case BoxOutcome::EvictionApplied: {
      check(!r.epoch && !r.members && !after.roster && !after.group_secret);
      Snapshot expected = before;
      expected.roster.reset();
      expected.group_secret.reset();
      check(after == expected);
      return;
    }
    case BoxOutcome::Unchanged:
      if (!r.epoch) {  // an older box
        check(epoch < before.epoch && after == before && !r.members);
        return;
      }
      [[fallthrough]];
    case BoxOutcome::Unlocked:
    case BoxOutcome::Advanced:
      break;
  }
  // A box was applied.
  check(r.epoch == epoch && s.epoch == epoch && s.roster && s.group_secret);
  check(r.members == s.roster->keys.size() && s.roster->version == epoch);
  check(s.chain_value == first_u64(roster_digest(*s.roster)));
  check(after.header_version == before.header_version);
  if (r.outcome == BoxOutcome::Advanced) {
    check(epoch > before.epoch);
    check(s.send_counters == (std::array<std::uint64_t, 2>{}) &&
          s.inbox_cursors == (std::array<std::uint64_t, 2>{}));
    check(!s.membership_changing && s.gaps.empty() && s.seen_epoch == epoch);
    if (before.header_version == 3) {
      const Secret<32> next = ctrl_secret_v3(before.control_key, *s.group_secret, epoch);
      check(std::ranges::equal(next.view(), after.control_key));
      check(std::ranges::equal(ctrl_id_v2(next).view(), after.control_id));
    } else {
      check(after.control_id == before.control_id && after.control_key == before.control_key);
    }
  } else {
    check(epoch == before.epoch);
    check(r.outcome == (before.group_secret ? BoxOutcome::Unchanged : BoxOutcome::Unlocked));
    check(after.send_counters == before.send_counters &&
          after.inbox_cursors == before.inbox_cursors &&
          after.membership_changing == before.membership_changing && after.gaps == before.gaps &&
          after.seen_epoch == before.seen_epoch && after.control_id == before.control_id &&
          after.control_key == before.control_key);
  }
}

// A's session, as the input asks for it.
GroupSession member_a(World& w, std::uint8_t flags) {
  GroupSession s = w.group.member_session(1);
  if (flags & 4) {
    const auto views = testing::part_views(w.a_box);
    const BoxResult r = core::apply_group_control_box(s, w.period, kFirstEpoch + 1, views);
    check(r == (BoxResult{BoxOutcome::Unlocked, kFirstEpoch + 1, 3}));
  }
  if (flags & 8) {
    s.send_counters = {5, 6};
    s.inbox_cursors = {7, 8};
    s.membership_changing = true;
    s.gaps = {{2, 3}};
    s.seen_epoch = s.epoch - 1;
  }
  return s;
}

std::vector<ByteView> views_of(const ControlBox& box) {
  return {box.parts.begin(), box.parts.end()};
}

// An honest box of A's next epoch: the roster it has (or the real one) one
// version on, A listed at position 1, under A's keys.
ControlBox honest_next_box(World& w, const GroupSession& s, Key32 group_secret) {
  Roster roster = s.roster ? *s.roster : w.group.roster;
  roster.prev_digest = roster_digest(roster);
  roster.version = s.epoch + 1;
  ControlWraps wraps;
  for (std::size_t i = 0; i < roster.keys.size(); ++i) {
    wraps.member_wrap_seeds.push_back(
        i == 1 ? *onion_rotation_seed(s.wrap_seed, roster.version)
               : Secret<32>(sha256(as_bytes("other seed " + std::to_string(i)))));
    wraps.member_values.push_back(Secret<32>(sha256(as_bytes("value " + std::to_string(i)))));
  }
  const auto mac = core::control_mac_key(s.control_header);
  auto box = build_control_box(s.control_id, w.period, roster, *mac, wraps, group_secret);
  check(box.has_value());
  return *box;
}

void resealed_box(World& w, GroupSession& s, Input& in) {
  const Snapshot before(s);
  const int offset = in.byte() % 6 - 2;
  const std::uint64_t epoch =
      s.epoch + static_cast<std::uint64_t>(static_cast<std::int64_t>(offset));
  const std::uint64_t period = w.period - 1 + in.byte() % 3;

  Roster roster;
  roster.version = epoch;
  const std::uint8_t shape = in.byte();
  const bool same_roster = (shape & 1) && s.roster;
  if (same_roster) {
    roster = *s.roster;  // the chain value of an epoch names exactly this roster
    roster.version = epoch;
  } else {
    const std::size_t n = in.byte() % (kRosterMaxMembers + 1);
    for (std::size_t i = 0; i < n; ++i) {
      switch (in.byte() % 4) {
        case 0:
          roster.keys.push_back(s.member_public);
          break;
        case 1:
          roster.keys.push_back(w.group.roster.keys[0]);
          break;
        case 2:
          roster.keys.push_back(w.group.roster.keys[2]);
          break;
        default:
          roster.keys.push_back(in.key());
          break;
      }
    }
    roster.group_name = in.text(in.byte() % 40);
    if (shape & 2) {
      for (std::size_t i = 0; i < n; ++i) roster.member_names.push_back(in.text(in.byte() % 28));
    }
  }
  if (shape & 4) {
    roster.prev_digest = in.key();
  } else if (s.roster && !same_roster) {
    roster.prev_digest = roster_digest(*s.roster);  // continues A's chain
  }

  // The wraps: A's seed of this epoch where the input says so.
  const auto a_seed = onion_rotation_seed(s.wrap_seed, epoch);
  const auto a_next_seed = onion_rotation_seed(s.wrap_seed, epoch + 1);
  bool listed = false, evicted = false;
  ControlWraps wraps;
  for (std::size_t i = 0; i < roster.keys.size(); ++i) {
    const std::uint8_t pick = in.byte() % 3;
    if (pick == 0 && a_seed) {
      wraps.member_wrap_seeds.push_back(a_seed->clone());
      listed = true;
    } else if (pick == 1 && a_next_seed) {
      wraps.member_wrap_seeds.push_back(a_next_seed->clone());
    } else {
      wraps.member_wrap_seeds.push_back(Secret<32>(sha256(as_bytes("seed " + std::to_string(i)))));
    }
    wraps.member_values.push_back(Secret<32>(in.key()));
  }
  for (std::size_t k = in.byte() % 4; k > 0; --k) {
    if ((in.byte() & 1) && a_seed) {
      wraps.evicted_wrap_seeds.push_back(a_seed->clone());
      evicted = true;
    } else {
      wraps.evicted_wrap_seeds.push_back(
          Secret<32>(sha256(as_bytes("evicted " + std::to_string(k)))));
    }
  }

  const Array<32> group_secret = in.key();
  const std::uint8_t keys = in.byte();
  const auto true_mac = core::control_mac_key(s.control_header);
  const bool right_mac = !(keys & 1) && true_mac;
  const Secret<32> mac_key =
      right_mac ? true_mac->clone() : Secret<32>(sha256(as_bytes("other mac")));
  const bool right_id = !(keys & 2);
  const Secret<32> control_id =
      right_id ? s.control_id.clone() : Secret<32>(sha256(as_bytes("another control id")));
  const bool right_period = !(keys & 4), right_epoch = !(keys & 8);

  const auto box = build_control_box(control_id, period, roster, mac_key, wraps, group_secret);
  if (!box) {
    // The builder refuses only what readers would refuse.
    check(roster.keys.size() + wraps.evicted_wrap_seeds.size() > kWrapPositions ||
          !check_roster_encoding(roster));
    return;
  }
  const std::uint64_t given_period = right_period ? period : period + 1;
  const std::uint64_t given_epoch = right_epoch ? epoch : epoch + 1;
  const BoxResult r = core::apply_group_control_box(s, given_period, given_epoch, views_of(*box));
  check_general(before, s, given_epoch, r);

  // What the rules give for this box.
  BoxResult want{BoxOutcome::Unreadable, std::nullopt, std::nullopt};
  const bool keys_valid = std::ranges::all_of(roster.keys, is_valid_x25519_public);
  const bool chain_ok =
      before.chain_value == 0 ||
      (epoch == before.epoch + 1 && first_u64(roster.prev_digest) == before.chain_value) ||
      (epoch == before.epoch && first_u64(roster_digest(roster)) == before.chain_value) ||
      epoch > before.epoch + 1;
  if (!right_id || !right_period || !right_epoch) {
    want = {BoxOutcome::Unreadable, std::nullopt, std::nullopt};
  } else if (epoch < before.epoch) {
    want = {BoxOutcome::Unchanged, std::nullopt, std::nullopt};
  } else if (!chain_ok) {
    want = {BoxOutcome::ChainBroken, std::nullopt, std::nullopt};
  } else if (listed) {
    if (keys_valid) {
      const BoxOutcome o = epoch > before.epoch  ? BoxOutcome::Advanced
                           : before.group_secret ? BoxOutcome::Unchanged
                                                 : BoxOutcome::Unlocked;
      want = {o, epoch, roster.keys.size()};
    }
  } else if (evicted) {
    if (right_mac || !true_mac) want = {BoxOutcome::EvictionApplied, std::nullopt, std::nullopt};
  } else if (right_mac) {
    want = {BoxOutcome::NotListed, epoch, std::nullopt};
  }
  check(r == want);
  if (r.epoch && r.members) {
    // A names list of empty names only is the same as none.
    if (std::ranges::all_of(roster.member_names, [](const auto& n) { return n.empty(); })) {
      roster.member_names.clear();
    }
    check(*s.roster == roster);
    check(std::ranges::equal(s.group_secret->view(), group_secret));
  }
}

void relay_bytes(World& w, GroupSession& s, Input& in) {
  const Snapshot before(s);
  const Array<32> secret = sha256(as_bytes("next group secret"));
  const ControlBox box = honest_next_box(w, s, secret);
  std::vector<Bytes> parts;
  for (const auto& p : box.parts) parts.emplace_back(p.begin(), p.end());
  static constexpr std::size_t kCounts[] = {3, 1, 2, 4, 0};
  const std::size_t count = kCounts[in.byte() % std::size(kCounts)];
  for (std::size_t k = 0; k < 3; ++k) {
    const std::uint8_t op = in.byte() % 4;
    if (op == 1) {
      parts[k] = in.take(in.byte() * std::size_t{17});
    } else if (op == 2) {
      const std::size_t at = (std::size_t{in.byte()} << 8 | in.byte()) % kReplicaSize;
      parts[k][at] ^= static_cast<std::uint8_t>(in.byte() | 1);
    } else if (op == 3) {
      parts[k].resize(in.byte() * 17);
    }
  }
  const bool changed = !std::ranges::equal(parts[0], box.parts[0]) ||
                       !std::ranges::equal(parts[1], box.parts[1]) ||
                       !std::ranges::equal(parts[2], box.parts[2]);
  std::vector<ByteView> views(parts.begin(), parts.end());
  views.resize(count, parts[0]);
  const BoxResult r = core::apply_group_control_box(s, w.period, before.epoch + 1, views);
  check_general(before, s, before.epoch + 1, r);
  if (changed || views.size() != 3) {
    check(r.outcome == BoxOutcome::Unreadable);
  } else {
    check(r.outcome == BoxOutcome::Advanced);
  }
}

void resealed_plaintext(World& w, GroupSession& s, Input& in) {
  const Snapshot before(s);
  const std::uint64_t epoch = before.epoch + 1;
  const Array<32> secret = sha256(as_bytes("next group secret"));
  ControlBox box = honest_next_box(w, s, secret);
  const std::uint8_t part = in.byte() % 3;
  const Secret<32> key = control_part_key(s.control_id, label::kGrpCtrlSeal, w.period, epoch, part);
  const Array<32> slot = control_part_slot(s.control_id, w.period, epoch, part);
  auto plain = open_replica(key, slot, w.period, box.parts[part]);
  check(plain.has_value());
  Bytes text(plain->view().begin(), plain->view().end());
  const std::uint8_t op = in.byte();
  if (op & 1) text.resize((std::size_t{in.byte()} << 8 | in.byte()) % (kReplicaMaxData + 1));
  for (std::size_t k = in.byte() % 8; k > 0 && !text.empty(); --k) {
    const std::size_t at = (std::size_t{in.byte()} << 8 | in.byte()) % text.size();
    const std::size_t n = std::min<std::size_t>(in.byte() % 33 + 1, text.size() - at);
    for (std::size_t i = 0; i < n; ++i) text[at + i] = in.byte();
  }
  auto sealed = seal_replica(key, slot, w.period, text);
  check(sealed.has_value());
  box.parts[part] = *sealed;
  const BoxResult r = core::apply_group_control_box(s, w.period, epoch, views_of(box));
  check_general(before, s, epoch, r);
  // Nothing changed: the honest box still advances.
  if (std::ranges::equal(text, plain->view())) check(r.outcome == BoxOutcome::Advanced);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::uint8_t version = (flags & 3) == 0 ? 3 : flags & 3;
  World& w = world(version);
  GroupSession s = member_a(w, flags);
  Input in(data + 1, size - 1);
  switch ((flags >> 4) & 3) {
    case 1:
      relay_bytes(w, s, in);
      break;
    case 2:
      resealed_plaintext(w, s, in);
      break;
    default:
      resealed_box(w, s, in);
      break;
  }
  return 0;
}
