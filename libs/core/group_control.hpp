#pragma once
// Control-box flows: the administrator publishing a group's control box,
// and a member finding and applying it.
//
// A box (one roster, one group secret) is addressed by (control id, period,
// epoch): the epoch is the roster's version, the period a 72-hour slice of
// time (box_period). The administrator writes a new box for every roster
// change, for the current period and the next, and writes it again for the
// missing periods when they run out (a refresh). Each of its three parts
// is an authorised relay write: signed with the group write key blinded by
// the part's blinding value, stored under the effective slot of the part
// slot, paid for with a proof of work under "vellmoran/v1/pow/kv".
//
// Control versions: 1 keys the box by the group id and MACs it with a key
// from the write seed; 2 derives a control secret from the write seed and
// from it the MAC key and control id; 3 starts like 2 and moves to a new
// control secret with every new epoch, so a version-3 box is written under
// the control id the members hold and under the one they derive after
// applying it.
//
// Members look for the box of their epoch or the next one in the current
// or the previous period (group_period_slots) and apply what they find
// (apply_group_control_box).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/anchors.hpp"
#include "core/box_period.hpp"
#include "core/control_header.hpp"
#include "core/group_session.hpp"
#include "core/wire.hpp"
#include "crypto/bytes.hpp"
#include "crypto/groupctl.hpp"
#include "crypto/pow.hpp"
#include "crypto/roster.hpp"
#include "crypto/rotation.hpp"
#include "crypto/sealing.hpp"
#include "crypto/secret.hpp"
#include "crypto/wauth.hpp"

namespace qv::core {

// The administrator's key set of one group. Move-only; every key wipes
// itself.
struct ControlKeys {
  std::uint8_t version = 1;           // 1, 2 or 3
  crypto::Secret<32> control_secret;  // version 1: the MAC key; 2, 3: the control secret
  crypto::WriteAuthKey write_key;     // the group write key
  crypto::Secret<32> mac_key;
  crypto::Secret<32> control_id;
};

// The group write key of (account secret, slot, generation): the key whose
// public half is the group key, and which signs every box part.
crypto::WriteAuthKey group_write_key(crypto::Key32 account_secret, std::uint8_t slot_number,
                                     std::uint32_t generation);
ControlKeys control_keys_v1(crypto::Key32 account_secret, std::uint8_t slot_number,
                            std::uint32_t generation);
ControlKeys control_keys_v2(crypto::Key32 account_secret, std::uint8_t slot_number,
                            std::uint32_t generation);
// Version 3 for a new group: its first control secret is that of version 2.
ControlKeys admin_control_keys(crypto::Key32 account_secret, std::uint8_t slot_number,
                               std::uint32_t generation);
// The keys a group's header names: version 2 → control_keys_v2; version 3
// → version 3 with the header's key as control secret; any other → v1.
ControlKeys control_keys_for(crypto::Key32 account_secret, std::uint8_t slot_number,
                             std::uint32_t generation, const ControlHeader& header);
// The group id of the key set's write key.
crypto::Array<32> group_id_from_identity(const ControlKeys& keys);
// True only when `key` is present and is the public half of the group write
// key: a contact's channel was made from this group's invite.
bool is_my_write_key(crypto::Key32 account_secret, std::uint8_t slot_number,
                     std::uint32_t generation, std::optional<crypto::Array<32>> key);

// One authorised relay write of a box part: its header (kind 1, signature,
// blinded write key, proof-of-work counter, the part slot before blinding)
// and the 4096-byte part.
struct BoxWrite {
  RelayWriteHeader header;
  crypto::SealedReplica part{};
};

// A control id and the MAC key that goes with it.
struct ControlKeyPair {
  crypto::Secret<32> control_id;
  crypto::Secret<32> mac_key;
};

// What a publish or a refresh needs of the group.
struct GroupPlanInput {
  crypto::Roster roster;  // its version is the box's epoch
  // One wrap-seed rotation per roster member, in roster order. The plan
  // builders work on copies: these are never advanced.
  std::vector<crypto::OnionRotation> rotations;
  crypto::Secret<32> new_secret;                  // the box's group secret
  std::vector<crypto::Secret<32>> evicted_seeds;  // wrap seeds of members this box removes
  std::vector<std::uint8_t> contacts;             // empty, or one contact byte per member
};

// A plan: the writes, in publishing order, and the administrator's group
// record as it stands once they have all been accepted (a publish that did
// not complete leaves the previous record in place).
struct GroupPublishPlan {
  std::vector<BoxWrite> writes;
  // member_wrap_seeds each advanced to the box's epoch (wrap_index), the
  // period the plan was built in, the roster check of the box's roster, and
  // for version 3 the control secret the box moves the group to.
  AdminGroupRecord record;
};

// The first four bytes, little-endian, of the roster's digest.
std::uint32_t roster_check_of(const crypto::Roster& roster);

// The writes of the boxes of `roster` for every period, and within a
// period every key pair, in the given order: three parts per box, each
// signed and paid for. None when build_control_box refuses the box (too
// many members, wraps that do not match the roster, a name its readers
// would refuse); every box is built before the first proof of work starts.
std::optional<std::vector<BoxWrite>> build_box_writes(
    const ControlKeys& keys, std::span<const ControlKeyPair> pairs, const crypto::Roster& roster,
    const crypto::ControlWraps& wraps, crypto::Key32 group_secret,
    std::span<const std::uint64_t> periods, const PowSolver& solve = crypto::solve_pow);

// The plan of a new epoch e (the roster's version), for the current period
// and the next. None, before any rotation is touched or any work is done,
// when the rotations do not match the roster, the contacts are neither
// empty nor one per member, or a rotation is already past e; none too when
// the box cannot be built. The input is never changed: the plan's wrap
// seeds are copies advanced to e.
std::optional<GroupPublishPlan> build_group_publish(const ControlKeys& keys,
                                                    std::uint8_t slot_number,
                                                    const GroupPlanInput& input, std::uint64_t now,
                                                    const PowSolver& solve = crypto::solve_pow);

// The refresh of the epoch e the record published (the roster's version),
// written again for the periods members will miss: with c the current
// period and l the record's, [c, c + 1] when c > l + 1, [c + 1] when
// c = l + 1, and none while c <= l (the box is still current). None too when
// the rotations do not match the roster or the record's wrap_index is not
// e. The box carries the current group secret (input.new_secret) and no
// eviction; it is written under the control id of the record's control
// secret when it holds one (version 3), else under the key set's. The new
// record keeps the old one's contacts, roster check, control secret and
// slot, with the rotations advanced to e and the period c.
std::optional<GroupPublishPlan> build_group_refresh(const ControlKeys& keys,
                                                    const GroupPlanInput& input, std::uint64_t now,
                                                    const AdminGroupRecord& record,
                                                    const PowSolver& solve = crypto::solve_pow);

// Whether the record describes `roster`: the same member count, and its
// roster check equals the roster's.
bool admin_record_matches_roster(const AdminGroupRecord& record, const crypto::Roster& roster);

// The parts a member would fetch of the plan's first box, with its period
// and epoch: the administrator applies them to its own session after a
// publish.
struct PendingBoxParts {
  std::uint64_t period = 0;
  std::uint64_t epoch = 0;
  std::vector<crypto::SealedReplica> parts;  // the first min(3, writes) parts
};
PendingBoxParts pending_publish_parts(const GroupPublishPlan& plan);

// Four bytes from the operating system's generator: a new group's first
// epoch. A broken generator stops the process.
std::uint32_t random_u32();

// ---------------------------------------------------------------- member side

// Where the three parts of a box lie.
struct BoxCandidate {
  std::uint64_t period = 0;
  std::uint64_t epoch = 0;
  std::array<crypto::Array<32>, crypto::kControlPartCount> addresses{};
};

// The addresses of the parts 0, 1, 2 of the box (period, epoch) under the
// session's control id and group key; none when the group key is not a
// valid write key.
std::optional<std::array<crypto::Array<32>, crypto::kControlPartCount>> box_part_addresses(
    const GroupSession& session, std::uint64_t period, std::uint64_t epoch);

// With c the current period, p = c − 1 (0 at period 0) and e the session's
// epoch: (c, e + 1), (c, e), (p, e + 1), (p, e). Empty when the group key
// is not a valid write key.
std::vector<BoxCandidate> group_period_slots(const GroupSession& session, std::uint64_t now);

// The MAC key of a header: versions 2 and 3 ctrl_mac_key_v2 of the key,
// version 1 the key itself, otherwise none.
std::optional<crypto::Secret<32>> control_mac_key(const ControlHeader& header);

enum class BoxOutcome : std::uint8_t {
  Advanced = 0,         // a box of a newer epoch was applied
  Unlocked = 1,         // a box of the session's epoch gave the missing group secret
  Unchanged = 2,        // an older box (nothing applied), or the same epoch with the secret held
  EvictionApplied = 3,  // the box evicts the user: secret and roster forgotten
  NotListed = 4,        // an authentic box without a wrap for the user
  Unreadable = 5,       // wrong part count, head not opened, a malformed part or a bad MAC
  RotationBehind = 7,   // the user's wrap seed is past the box's epoch
  ChainBroken = 8,      // the box does not continue the session's chain
};

enum class BoxOpenError : std::uint8_t {
  BoxUnreadable = 0,  // part 0 does not open
  BoxMalformed = 1,
  RotationBehind = 2,
  ChainBroken = 3,
};

// The outcome of a box, with the box's epoch and member count where a box
// was applied (Advanced, Unlocked, Unchanged of the same epoch) and the
// epoch alone for NotListed.
struct BoxResult {
  BoxOutcome outcome = BoxOutcome::Unchanged;
  std::optional<std::uint64_t> epoch;
  std::optional<std::size_t> members;
  bool operator==(const BoxResult&) const = default;
};

// Opens the box (period, epoch) fetched from its three addresses, in part
// order, and applies it to the session. The checks run in this order:
// three parts (BoxMalformed), part 0 opens (BoxUnreadable), an older epoch
// (Unchanged, nothing applied), the chain value (ChainBroken, for the same
// epoch and the next one only, and only once a chain value is set), the
// wrap seed reaches the epoch (RotationBehind), the user's wrap (no wrap:
// NotListed when the MAC verifies, else BoxMalformed; an eviction wrap
// forgets secret and roster, after a MAC check when the header has a MAC
// key), the roster. A box that fails changes nothing, except that an
// authentic eviction forgets the secret and roster.
//
// Applying: a newer epoch clears membership_changing, zeroes both send
// counters and both cursors and, in version 3, moves the control secret
// and control id to the next epoch; in every case the epoch, the chain
// value, the roster and the group secret become the box's and the wrap
// seed moves to the epoch.
std::expected<BoxResult, BoxOpenError> open_group_control_box(
    GroupSession& session, std::uint64_t period, std::uint64_t epoch,
    std::span<const crypto::ByteView> parts);

// open_group_control_box with its errors as outcomes (BoxUnreadable and
// BoxMalformed → Unreadable); on Advanced the seen sets and gaps are
// emptied and seen_epoch becomes the box's epoch.
BoxResult apply_group_control_box(GroupSession& session, std::uint64_t period, std::uint64_t epoch,
                                  std::span<const crypto::ByteView> parts);

}  // namespace qv::core
