/*
 * Derives a group's control keys from an account secret, slot number and generation, builds the
 * signed and work-stamped box writes an admin publishes for a roster epoch, and opens those boxes
 * on the member side to update a GroupSession. On the admin side, build_group_publish or
 * build_group_refresh checks the inputs, takes wrap seeds from each member's onion rotation, and
 * passes key pairs and box periods to build_box_writes; the plan returned holds both the writes
 * and the AdminGroupRecord to store. Members compute candidate addresses with group_period_slots
 * and hand fetched parts to apply_group_control_box, which calls open_group_control_box and clears
 * per-epoch state after an advance. With version 3, both sides roll the control secret each epoch
 * through ctrl_secret_v3 with that epoch's group secret.
 */
#include "core/group_control.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "crypto/address.hpp"
#include "crypto/groupkeys.hpp"
#include "crypto/labels.hpp"
#include "platform/random.hpp"

namespace qv::core {

using crypto::Array;
using crypto::ByteView;
using crypto::Key32;
using crypto::Secret;

namespace {

// Reads the digest's first eight bytes little-endian; this is the form in which chain values are
// stored and compared.
std::uint64_t first_u64(crypto::View<32> digest) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{digest[i]} << (8 * i);
  return v;
}

// Builds a separate rotation from the same key and index, so advanced_copies can move the copy
// forward while leaving the span's element where it is.
crypto::OnionRotation copy_rotation(const crypto::OnionRotation& rotation) {
  return crypto::OnionRotation(rotation.key(), rotation.index());
}

// Control id and MAC key both come from the secret through the version-2 derivations.
ControlKeyPair pair_of_secret(Key32 control_secret) {
  return ControlKeyPair{crypto::ctrl_id_v2(control_secret),
                        crypto::ctrl_mac_key_v2(control_secret)};
}

// A version-2 style key set (versions 2 and 3) around a control secret.
ControlKeys keys_from_secret(std::uint8_t version, Secret<32> control_secret,
                             crypto::WriteAuthKey write_key) {
  // Both values are derived before the braced initializer below moves control_secret away, so they
  // must stay ahead of it.
  Secret<32> mac = crypto::ctrl_mac_key_v2(control_secret);
  Secret<32> id = crypto::ctrl_id_v2(control_secret);
  return ControlKeys{version, std::move(control_secret), std::move(write_key), std::move(mac),
                     std::move(id)};
}

// The member wrap seeds at e and at e + 1 of every rotation; none when one
// is already past e.
struct MemberSeeds {
  std::vector<Secret<32>> at_epoch;
  std::vector<Secret<32>> at_next;
};
// Returns one seed per rotation at e and at e + 1, in rotation order, so the vectors line up with
// the roster's members.
std::optional<MemberSeeds> member_seeds(std::span<const crypto::OnionRotation> rotations,
                                        std::uint64_t e) {
  // e + 1 would overflow at the largest epoch, so that epoch is refused outright.
  if (e == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  MemberSeeds seeds;
  for (const crypto::OnionRotation& rotation : rotations) {
    auto now = crypto::onion_rotation_seed(rotation, e);
    auto next = crypto::onion_rotation_seed(rotation, e + 1);
    // A single rotation without a seed fails the whole set; a partial list would misalign with the
    // roster.
    if (!now || !next) return std::nullopt;
    seeds.at_epoch.push_back(std::move(*now));
    seeds.at_next.push_back(std::move(*next));
  }
  return seeds;
}

// Copies of the rotations, each moved up to e (none when one is past e).
std::optional<std::vector<crypto::OnionRotation>> advanced_copies(
    std::span<const crypto::OnionRotation> rotations, std::uint64_t e) {
  // A rotation below e is advanced, one already at e is kept, and one beyond e fails the index
  // check below, which refuses the whole set.
  std::vector<crypto::OnionRotation> out;
  out.reserve(rotations.size());
  for (const crypto::OnionRotation& rotation : rotations) {
    crypto::OnionRotation copy = copy_rotation(rotation);
    if (copy.index() < e && !crypto::advance_onion_rotation(copy, e)) return std::nullopt;
    if (copy.index() != e) return std::nullopt;
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- keys

crypto::WriteAuthKey group_write_key(Key32 account_secret, std::uint8_t slot_number,
                                     std::uint32_t generation) {
  // The write key depends only on the account secret, slot number and generation, so it can be
  // re-derived at any time.
  return crypto::wauth_key_from_seed(
      crypto::group_wauth_seed(account_secret, slot_number, generation));
}

// In version 1 the control secret and the MAC key are the same value, and the control id is the
// group id of the write key's public key, so it matches group_id_from_identity.
ControlKeys control_keys_v1(Key32 account_secret, std::uint8_t slot_number,
                            std::uint32_t generation) {
  const Secret<32> seed = crypto::group_wauth_seed(account_secret, slot_number, generation);
  crypto::WriteAuthKey write_key = crypto::wauth_key_from_seed(seed);
  Secret<32> control_secret = crypto::ctrl_mac_key_v1(seed);
  Secret<32> mac = control_secret.clone();
  Secret<32> id(crypto::group_id(crypto::wauth_public_key(write_key)));
  return ControlKeys{1, std::move(control_secret), std::move(write_key), std::move(mac),
                     std::move(id)};
}

// Versions 2 and 3 derive their keys from the seed identically; only the version byte stored
// differs.
ControlKeys control_keys_v2(Key32 account_secret, std::uint8_t slot_number,
                            std::uint32_t generation) {
  const Secret<32> seed = crypto::group_wauth_seed(account_secret, slot_number, generation);
  return keys_from_secret(2, crypto::ctrl_secret_v2(seed), crypto::wauth_key_from_seed(seed));
}

ControlKeys admin_control_keys(Key32 account_secret, std::uint8_t slot_number,
                               std::uint32_t generation) {
  const Secret<32> seed = crypto::group_wauth_seed(account_secret, slot_number, generation);
  return keys_from_secret(3, crypto::ctrl_secret_v2(seed), crypto::wauth_key_from_seed(seed));
}

// Version 3 takes the control key carried in the header instead of deriving one, version 2
// re-derives it, and any other version, 0 included, falls back to version 1.
ControlKeys control_keys_for(Key32 account_secret, std::uint8_t slot_number,
                             std::uint32_t generation, const ControlHeader& header) {
  switch (header.version) {
    case 2:
      return control_keys_v2(account_secret, slot_number, generation);
    case 3:
      return keys_from_secret(3, header.control_key.clone(),
                              group_write_key(account_secret, slot_number, generation));
    default:
      return control_keys_v1(account_secret, slot_number, generation);
  }
}

Array<32> group_id_from_identity(const ControlKeys& keys) {
  return crypto::group_id(crypto::wauth_public_key(keys.write_key));
}

// An absent key is never ours; otherwise it must equal the public key of the write key for this
// slot and generation.
bool is_my_write_key(Key32 account_secret, std::uint8_t slot_number, std::uint32_t generation,
                     std::optional<Array<32>> key) {
  if (!key) return false;
  return *key == crypto::wauth_public_key(group_write_key(account_secret, slot_number, generation));
}

// The first four digest bytes, little-endian, kept as a short check that a stored record still
// matches its roster.
std::uint32_t roster_check_of(const crypto::Roster& roster) {
  const Array<32> digest = crypto::roster_digest(roster);
  return static_cast<std::uint32_t>(digest[0]) | static_cast<std::uint32_t>(digest[1]) << 8 |
         static_cast<std::uint32_t>(digest[2]) << 16 | static_cast<std::uint32_t>(digest[3]) << 24;
}

// ---------------------------------------------------------------- plans

std::optional<std::vector<BoxWrite>> build_box_writes(
    const ControlKeys& keys, std::span<const ControlKeyPair> pairs, const crypto::Roster& roster,
    const crypto::ControlWraps& wraps, Key32 group_secret, std::span<const std::uint64_t> periods,
    const PowSolver& solve) {
  // The roster's version serves as the box epoch.
  const std::uint64_t epoch = roster.version;
  // pair points into the caller's span and is only used within this call.
  struct Built {
    const ControlKeyPair* pair;
    std::uint64_t period;
    crypto::ControlBox box;
  };
  // Every box first: a refusal must not come after minutes of work.
  std::vector<Built> boxes;
  // One box per period and key pair; two periods with two pairs gives four boxes and four times
  // kControlPartCount writes.
  for (const std::uint64_t period : periods) {
    for (const ControlKeyPair& pair : pairs) {
      auto box = crypto::build_control_box(pair.control_id, period, roster, pair.mac_key, wraps,
                                           group_secret);
      if (!box) return std::nullopt;
      boxes.push_back(Built{&pair, period, *box});
    }
  }

  std::vector<BoxWrite> writes;
  // Each box is split into kControlPartCount parts, and every part gets its own signature, slot
  // and proof of work.
  writes.reserve(boxes.size() * crypto::kControlPartCount);
  for (const Built& built : boxes) {
    for (std::uint8_t j = 0; j < crypto::kControlPartCount; ++j) {
      BoxWrite write;
      write.part = built.box.parts[j];
      // The signature binds the control id, period, epoch and part index, so a part is not valid
      // in another box position.
      const crypto::WriteAuthProof proof = crypto::sign_control_part(
          keys.write_key, built.pair->control_id, built.period, epoch, j, write.part);
      // The first 32 proof bytes fill the header's write key and the next 64 its signature.
      std::copy_n(proof.begin(), 32, write.header.write_key.begin());
      std::copy_n(proof.begin() + 32, 64, write.header.signature.begin());
      write.header.slot = crypto::control_part_slot(built.pair->control_id, built.period, epoch, j);
      // Work is solved over the effective address, which combines the part's slot with the write
      // key, together with the part bytes.
      const Array<32> address = crypto::effective_slot(write.header.slot, write.header.write_key);
      write.header.work = solve(crypto::as_bytes(crypto::label::kPowKv), address, write.part);
      writes.push_back(write);
    }
  }
  return writes;
}

std::optional<GroupPublishPlan> build_group_publish(const ControlKeys& keys,
                                                    std::uint8_t slot_number,
                                                    const GroupPlanInput& input, std::uint64_t now,
                                                    const PowSolver& solve) {
  const crypto::Roster& roster = input.roster;
  const std::uint64_t e = roster.version;
  // Every input is checked before any key is derived or any work is done.
  if (input.rotations.size() != roster.keys.size()) return std::nullopt;
  if (!input.contacts.empty() && input.contacts.size() != roster.keys.size()) return std::nullopt;
  auto seeds = member_seeds(input.rotations, e);
  if (!seeds) return std::nullopt;
  auto advanced = advanced_copies(input.rotations, e);
  if (!advanced) return std::nullopt;

  // Boxes are written for the current period and the next one.
  const std::uint64_t c = box_period(now);
  const std::array<std::uint64_t, 2> periods{c, c + 1};

  std::vector<ControlKeyPair> pairs;
  pairs.push_back(ControlKeyPair{keys.control_id.clone(), keys.mac_key.clone()});
  std::optional<Secret<32>> next_secret;
  // For version 3 the next control secret is derived now, and boxes are also written under its
  // pair: members that have already applied epoch e look under the rolled id, while members still
  // behind use the current pair.
  if (keys.version == 3) {
    next_secret = crypto::ctrl_secret_v3(keys.control_secret, input.new_secret, e);
    pairs.push_back(pair_of_secret(*next_secret));
  }

  crypto::ControlWraps wraps;
  // Members open the wraps with their seed at e; the values at e + 1 are sealed inside the wraps.
  wraps.member_wrap_seeds = std::move(seeds->at_epoch);
  wraps.member_values = std::move(seeds->at_next);
  // Seeds of evicted members go into the wraps as well; the open side reports such wraps as
  // Evicted.
  for (const Secret<32>& seed : input.evicted_seeds)
    wraps.evicted_wrap_seeds.push_back(seed.clone());

  auto writes = build_box_writes(keys, pairs, roster, wraps, input.new_secret, periods, solve);
  if (!writes) return std::nullopt;

  GroupPublishPlan plan;
  plan.writes = std::move(*writes);
  // The record keeps the rotations advanced to e, which refresh later uses for the same epoch.
  plan.record.member_wrap_seeds = std::move(*advanced);
  plan.record.member_contacts = input.contacts;
  plan.record.wrap_index = e;
  plan.record.box_period = c;
  plan.record.roster_check = roster_check_of(roster);
  // Set only for version 3; otherwise it stays empty, and refresh then uses the keys' own pair.
  plan.record.ctrl_secret = std::move(next_secret);
  plan.record.slot_number = slot_number;
  return plan;
}

std::optional<GroupPublishPlan> build_group_refresh(const ControlKeys& keys,
                                                    const GroupPlanInput& input, std::uint64_t now,
                                                    const AdminGroupRecord& record,
                                                    const PowSolver& solve) {
  const crypto::Roster& roster = input.roster;
  const std::uint64_t e = roster.version;
  // A refresh rewrites boxes for the epoch already published; a record at another wrap index is
  // refused.
  if (input.rotations.size() != roster.keys.size() || record.wrap_index != e) return std::nullopt;
  const std::uint64_t c = box_period(now);
  const std::uint64_t last = record.box_period;
  // Nothing is written while the current period is not past the recorded one; with last = 10, c =
  // 11 gives {12}, and c = 13 gives {13, 14}.
  if (c <= last) return std::nullopt;
  std::vector<std::uint64_t> periods;
  if (c == last + 1) {
    periods = {c + 1};  // period c still has the box written a period ago
  } else {
    periods = {c, c + 1};
  }
  auto seeds = member_seeds(input.rotations, e);
  if (!seeds) return std::nullopt;
  auto advanced = advanced_copies(input.rotations, e);
  if (!advanced) return std::nullopt;

  std::vector<ControlKeyPair> pairs;
  // When a rolled version-3 secret is stored, only its pair is written; the earlier pair gets no
  // new boxes.
  if (record.ctrl_secret) {
    pairs.push_back(pair_of_secret(*record.ctrl_secret));
  } else {
    pairs.push_back(ControlKeyPair{keys.control_id.clone(), keys.mac_key.clone()});
  }
  crypto::ControlWraps wraps;
  wraps.member_wrap_seeds = std::move(seeds->at_epoch);
  wraps.member_values = std::move(seeds->at_next);

  auto writes = build_box_writes(keys, pairs, roster, wraps, input.new_secret, periods, solve);
  if (!writes) return std::nullopt;

  GroupPublishPlan plan;
  plan.writes = std::move(*writes);
  plan.record.member_wrap_seeds = std::move(*advanced);
  // Contacts, roster check, control secret and slot number are carried over from the record; only
  // the writes, the wrap seeds and the box period are new.
  plan.record.member_contacts = record.member_contacts;
  plan.record.wrap_index = e;
  plan.record.box_period = c;
  plan.record.roster_check = record.roster_check;
  if (record.ctrl_secret) plan.record.ctrl_secret = record.ctrl_secret->clone();
  plan.record.slot_number = record.slot_number;
  return plan;
}

// The record matches only when it has one wrap seed per roster key and its four-byte roster check
// equals the roster's.
bool admin_record_matches_roster(const AdminGroupRecord& record, const crypto::Roster& roster) {
  return record.member_wrap_seeds.size() == roster.keys.size() &&
         record.roster_check == roster_check_of(roster);
}

PendingBoxParts pending_publish_parts(const GroupPublishPlan& plan) {
  PendingBoxParts out;
  out.period = plan.record.box_period;
  out.epoch = plan.record.wrap_index;
  // Given the loop order in build_box_writes, the first kControlPartCount writes are the parts of
  // the box for the first period under the first pair.
  const std::size_t n = std::min<std::size_t>(crypto::kControlPartCount, plan.writes.size());
  for (std::size_t i = 0; i < n; ++i) out.parts.push_back(plan.writes[i].part);
  return out;
}

// Four random bytes read little-endian.
std::uint32_t random_u32() {
  const auto bytes = platform::random_array<4>();
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// ---------------------------------------------------------------- member side

std::optional<std::array<Array<32>, crypto::kControlPartCount>> box_part_addresses(
    const GroupSession& session, std::uint64_t period, std::uint64_t epoch) {
  // One address per part; if any part's address cannot be derived, none are returned.
  std::array<Array<32>, crypto::kControlPartCount> out{};
  for (std::uint8_t j = 0; j < crypto::kControlPartCount; ++j) {
    const auto address = crypto::control_part_effective_slot(session.control_id, session.group_key,
                                                             period, epoch, j);
    if (!address) return std::nullopt;
    out[j] = *address;
  }
  return out;
}

// Four candidates in the order tried: current period at the next epoch, current at this epoch,
// then the previous period at the same two epochs. At period 0 the previous period clamps to 0,
// which repeats the first two candidates; any failure returns an empty list.
std::vector<BoxCandidate> group_period_slots(const GroupSession& session, std::uint64_t now) {
  const std::uint64_t c = box_period(now);
  const std::uint64_t p = c > 0 ? c - 1 : 0;
  const std::uint64_t e = session.epoch;
  const std::array<std::pair<std::uint64_t, std::uint64_t>, 4> order{
      {{c, e + 1}, {c, e}, {p, e + 1}, {p, e}}};
  std::vector<BoxCandidate> out;
  for (const auto& [period, epoch] : order) {
    auto addresses = box_part_addresses(session, period, epoch);
    if (!addresses) return {};
    out.push_back(BoxCandidate{period, epoch, *addresses});
  }
  return out;
}

// A version-1 key is used directly as the MAC key, versions 2 and 3 derive it, and version 0 (no
// control header) has none.
std::optional<Secret<32>> control_mac_key(const ControlHeader& header) {
  switch (header.version) {
    case 1:
      return header.control_key.clone();
    case 2:
    case 3:
      return crypto::ctrl_mac_key_v2(header.control_key);
    default:
      return std::nullopt;
  }
}

std::expected<BoxResult, BoxOpenError> open_group_control_box(GroupSession& session,
                                                              std::uint64_t period,
                                                              std::uint64_t epoch,
                                                              std::span<const ByteView> parts) {
  // Part 0 is the head and parts 1 and 2 are the wraps; any other part count is malformed.
  if (parts.size() != crypto::kControlPartCount) {
    return std::unexpected(BoxOpenError::BoxMalformed);
  }
  // The head must open under this period and epoch before anything else is done; an older epoch
  // with a readable head leaves the session untouched.
  const auto head = crypto::open_control_head(session.control_id, period, epoch, parts[0]);
  if (!head) return std::unexpected(BoxOpenError::BoxUnreadable);
  if (epoch < session.epoch) return BoxResult{BoxOutcome::Unchanged, std::nullopt, std::nullopt};

  // A chain value of 0 means none has been recorded yet, so the checks are skipped; otherwise a
  // box for the next epoch must name the stored value as its previous digest, and one for the same
  // epoch must carry it as its roster digest.
  if (session.chain_value != 0) {
    if (epoch == session.epoch + 1 && first_u64(head->prev_digest) != session.chain_value) {
      return std::unexpected(BoxOpenError::ChainBroken);
    }
    if (epoch == session.epoch && first_u64(head->roster_digest) != session.chain_value) {
      return std::unexpected(BoxOpenError::ChainBroken);
    }
  }

  // A rotation with no seed for this epoch is reported as RotationBehind.
  const auto seed = crypto::onion_rotation_seed(session.wrap_seed, epoch);
  if (!seed) return std::unexpected(BoxOpenError::RotationBehind);

  const std::array<ByteView, 2> wrap_parts{parts[1], parts[2]};
  const auto share =
      crypto::open_control_wraps(session.control_id, period, epoch, head->roster_digest,
                                 head->wraps_digest, wrap_parts, *seed);
  // NotFound counts as NotListed only when the MAC verifies; Evicted is applied when the MAC
  // verifies or when no MAC key exists for the header version; the group secret is then wiped and
  // the roster dropped. Every other failure is malformed.
  if (!share) {
    const auto mac = control_mac_key(session.control_header);
    const bool mac_ok = mac && crypto::verify_control_mac(*head, *mac, session.control_id, period);
    if (share.error() == crypto::GroupCtlError::NotFound && mac_ok) {
      return BoxResult{BoxOutcome::NotListed, epoch, std::nullopt};
    }
    if (share.error() == crypto::GroupCtlError::Evicted && (!mac || mac_ok)) {
      if (session.group_secret) session.group_secret->wipe();
      session.group_secret.reset();
      session.roster.reset();
      return BoxResult{BoxOutcome::EvictionApplied, std::nullopt, std::nullopt};
    }
    return std::unexpected(BoxOpenError::BoxMalformed);
  }

  // The share's first 32 bytes are the group secret for this epoch.
  const Secret<32> group_secret(share->view().first<32>());
  auto roster = crypto::open_roster(*head, group_secret, session.control_id, period);
  if (!roster) return std::unexpected(BoxOpenError::BoxMalformed);
  // The rotation is advanced only after the roster has opened, so a bad box never moves it
  // forward.
  if (!crypto::advance_onion_rotation(session.wrap_seed, epoch)) {
    return std::unexpected(BoxOpenError::RotationBehind);
  }

  // Captured before the secret is overwritten, so a first secret at the same epoch can be reported
  // as Unlocked.
  const bool had_secret = session.group_secret.has_value();
  const bool advanced = epoch > session.epoch;
  // A new epoch resets the send counters and inbox cursors, and for version 3 rolls the control
  // key and id, so the next epoch's boxes are looked up under the new id.
  if (advanced) {
    session.membership_changing = false;
    session.send_counters = {0, 0};
    session.inbox_cursors = {0, 0};
    if (session.control_header.version == 3) {
      session.control_header.control_key =
          crypto::ctrl_secret_v3(session.control_header.control_key, group_secret, epoch);
      session.control_id = crypto::ctrl_id_v2(session.control_header.control_key);
    }
  }
  const std::size_t members = roster->keys.size();
  session.epoch = epoch;
  // The next box is checked against this value: as its previous digest at epoch + 1, or as its
  // roster digest at this epoch.
  session.chain_value = first_u64(head->roster_digest);
  session.roster = std::move(*roster);
  session.group_secret = group_secret.clone();

  // Advanced takes precedence over Unlocked, and Unlocked over Unchanged.
  const BoxOutcome outcome = advanced      ? BoxOutcome::Advanced
                             : !had_secret ? BoxOutcome::Unlocked
                                           : BoxOutcome::Unchanged;
  return BoxResult{outcome, epoch, members};
}

BoxResult apply_group_control_box(GroupSession& session, std::uint64_t period, std::uint64_t epoch,
                                  std::span<const ByteView> parts) {
  const auto opened = open_group_control_box(session, period, epoch, parts);
  // Unreadable and malformed boxes both come back as Unreadable; the two rotation and chain errors
  // keep their own outcomes.
  if (!opened) {
    switch (opened.error()) {
      case BoxOpenError::RotationBehind:
        return BoxResult{BoxOutcome::RotationBehind, std::nullopt, std::nullopt};
      case BoxOpenError::ChainBroken:
        return BoxResult{BoxOutcome::ChainBroken, std::nullopt, std::nullopt};
      case BoxOpenError::BoxUnreadable:
      case BoxOpenError::BoxMalformed:
        break;
    }
    return BoxResult{BoxOutcome::Unreadable, std::nullopt, std::nullopt};
  }
  // Only a real epoch advance resets the seen epoch, the message and media dedup sets and the gap
  // list.
  if (opened->outcome == BoxOutcome::Advanced) {
    session.seen_epoch = epoch;
    clear_seen_set(session.seen_messages);
    clear_seen_set(session.seen_media);
    session.gaps.clear();
  }
  return *opened;
}

}  // namespace qv::core
