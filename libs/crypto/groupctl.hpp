#pragma once
// The group control box: how the administrator tells the members who
// belongs to the group and hands each of them the group secret.
//
// A box is three 4096-byte sealed relay blobs for one (period, epoch): the
// epoch is the roster's version, the period the number of whole 72-hour
// periods since 1970. Each part's plaintext starts with a 43-byte header:
//
//   0x01 ‖ part (0, 1 or 2) ‖ 0x03 ‖ epoch (u64) ‖ roster digest (32)
//
// Part 0, the head (3812 bytes as written; 2204 and 2237 for the older
// roster forms): header ‖ prev digest (32) ‖ wraps digest (32) ‖ sealed
// roster (3641) ‖ MAC (64).
// Parts 1 and 2: header ‖ 80-byte member wraps of roster positions 0..31
// (2603 bytes) and 32..62 (2523 bytes). The wrap at a member's position is
// XChaCha20-Poly1305 (nonce derived from the key, not stored; associated
// data the roster digest) of its share: group secret (32) ‖ member value
// (32). The positions after the members may carry eviction notices,
// "qv-evict" ‖ epoch (u64) ‖ 48 zero bytes, for removed members; every
// other position holds 80 random bytes. A box is the same size whatever
// the group's size.
//
// Keys (expand: HKDF-Expand with the key used directly; integers
// little-endian, the part number one byte). The part keys and the roster
// key put the period before the epoch; the wrap keys put the epoch first.
//
//   part sealing key k   expand(control id, "vellmoran/v1/grp-ctrl-seal" ‖ period ‖ epoch ‖ k, 32)
//   part slot k          expand(control id, "vellmoran/v1/grp-ctrl" ‖ period ‖ epoch ‖ k, 32)
//   part blinding k      expand(control id, "vellmoran/v1/grp-ctrl-blind" ‖ period ‖ epoch ‖ k, 32)
//   roster key           expand(group secret, "vellmoran/v1/grp-roster" ‖ control id ‖ period ‖
//   epoch, 32) roster nonce         expand(roster key, "vellmoran/v1/grp-roster-nonce", 24) member
//   wrap key      expand(wrap seed, "vellmoran/v1/grp-wrap" ‖ roster digest ‖ epoch ‖ period, 32)
//   eviction wrap key    expand(wrap seed, "vellmoran/v1/grp-evict" ‖ roster digest ‖ epoch ‖
//   period, 32) wrap nonce           expand(wrap key, "vellmoran/v1/grp-wrap-nonce", 24) wraps
//   digest         SHA-256("vellmoran/v1/grp-ctrl-wraps" ‖ part 1 plaintext ‖ part 2 plaintext) MAC
//   expand(MAC key, control id ‖ period ‖ epoch ‖ roster digest ‖ wraps digest, 64)
//
// Each part travels as a SealedReplica under its sealing key, for its slot,
// with the period as the blob's counter.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/bytes.hpp"
#include "crypto/roster.hpp"
#include "crypto/sealing.hpp"
#include "crypto/secret.hpp"
#include "crypto/wauth.hpp"

namespace qv::crypto {

inline constexpr std::size_t kControlPartCount = 3;
inline constexpr std::size_t kControlHeaderSize = 43;
inline constexpr std::size_t kMemberWrapSize = 80;
inline constexpr std::size_t kWrapShareSize = 64;
inline constexpr std::size_t kWrapPositions = kRosterMaxMembers;  // 63
inline constexpr std::size_t kWrapsInPart1 = 32;                  // positions 0..31
inline constexpr std::size_t kWrapPart1Size = kControlHeaderSize + kWrapsInPart1 * kMemberWrapSize;
inline constexpr std::size_t kWrapPart2Size =
    kControlHeaderSize + (kWrapPositions - kWrapsInPart1) * kMemberWrapSize;
inline constexpr std::size_t kControlMacSize = 64;
inline constexpr std::size_t kSealedRosterSize = kRosterPlainSize + kAeadTagSize;  // 3641
inline constexpr std::size_t kControlHeadFixedSize = kControlHeaderSize + 32 + 32 + kControlMacSize;
inline constexpr std::size_t kControlHeadSize = kControlHeadFixedSize + kSealedRosterSize;  // 3812

// The three blobs of a box, in part order: head, wraps 0..31, wraps 32..62.
struct ControlBox {
  std::array<SealedReplica, kControlPartCount> parts;
};

// The per-member inputs of a box. Each member list is as long as the
// roster; the evicted list may be empty. Members plus evicted are at most
// 63 (the wrap positions).
struct ControlWraps {
  std::vector<Secret<32>> member_wrap_seeds;   // each member's wrap seed for this epoch
  std::vector<Secret<32>> member_values;       // second half of each member's share
  std::vector<Secret<32>> evicted_wrap_seeds;  // wrap seeds of members removed by this box
};

// What open_control_head reads from part 0.
struct ControlHead {
  Bytes sealed_roster;  // 3641 bytes (2033 or 2066 for the older roster forms)
  std::uint64_t epoch = 0;
  Array<32> roster_digest{};
  Array<32> prev_digest{};
  Array<32> wraps_digest{};
  Array<kControlMacSize> mac{};
};

// The part key of part `part` under `lbl`: "vellmoran/v1/grp-ctrl-seal"
// gives the sealing key, "vellmoran/v1/grp-ctrl-blind" the blinding value
// of the write authorisation, "vellmoran/v1/grp-ctrl" the slot.
Secret<32> control_part_key(Key32 control_id, std::string_view lbl, std::uint64_t period,
                            std::uint64_t epoch, std::uint8_t part);
// The relay slot of part `part` (before the write key binds it).
Array<32> control_part_slot(Key32 control_id, std::uint64_t period, std::uint64_t epoch,
                            std::uint8_t part);

// Where part `part` lies on the relay, which is where members fetch it:
// the effective slot of the part slot for the group write public key
// blinded with the part's blinding value. None when the key is not one
// blind_public_key accepts.
std::optional<Array<32>> control_part_effective_slot(Key32 control_id, Key32 group_write_public,
                                                     std::uint64_t period, std::uint64_t epoch,
                                                     std::uint8_t part);

// The administrator's proof that authorises writing `blob` as part `part`:
// the write digest of the part slot and the blob, signed with the group
// write key blinded by the part's blinding value. Its first 32 bytes are
// the blinded key, under which the effective slot above is formed.
WriteAuthProof sign_control_part(const WriteAuthKey& key, Key32 control_id, std::uint64_t period,
                                 std::uint64_t epoch, std::uint8_t part, ByteView blob);

Secret<32> roster_key(Key32 group_secret, Key32 control_id, std::uint64_t period,
                      std::uint64_t epoch);
Secret<32> member_wrap_key(Key32 wrap_seed, Key32 roster_digest, std::uint64_t epoch,
                           std::uint64_t period);
Secret<32> evict_wrap_key(Key32 wrap_seed, Key32 roster_digest, std::uint64_t epoch,
                          std::uint64_t period);
Array<kControlMacSize> control_mac(Key32 mac_key, Key32 control_id, std::uint64_t period,
                                   std::uint64_t epoch, Key32 roster_digest, Key32 wraps_digest);

// Writes the 43-byte part header.
void put_control_part_header(ByteWriter& out, std::uint8_t part, std::uint64_t epoch,
                             Key32 roster_digest);
// The wraps digest over the plaintexts of parts 1 and 2, headers included.
Array<32> control_wraps_digest(ByteView part1, ByteView part2);

// Builds the box of `roster` (its version is the epoch) for `period`.
// Checks first, before anything is built: more than 63 members, a member
// list of wraps not as long as the roster, or members plus evicted above 63
// is TooManyMembers; a name the readers would refuse (check_roster_encoding)
// is Malformed. Every wrap key, share and the roster plaintext are wiped.
std::expected<ControlBox, GroupCtlError> build_control_box(Key32 control_id, std::uint64_t period,
                                                           const Roster& roster, Key32 mac_key,
                                                           const ControlWraps& wraps,
                                                           Key32 group_secret);

// Opens part 0 of the box of (period, expected_epoch). Malformed when it
// does not open, its header is not that of part 0 of this epoch, or its
// length is not one a head can have.
std::expected<ControlHead, GroupCtlError> open_control_head(Key32 control_id, std::uint64_t period,
                                                            std::uint64_t expected_epoch,
                                                            ByteView blob);

// Finds the caller's share in parts 1 and 2 (exactly two blobs, in that
// order) with its wrap seed for this epoch. Malformed when a part does not
// open, names another part, epoch or roster digest, or the two do not hash
// to the head's wraps digest. Member wraps are tried first, in position
// order: the first that opens is the share. Else the eviction key is tried:
// the first wrap that opens is Evicted when it is a well-formed notice for
// this epoch, else Malformed. Nothing opens: NotFound. Keys are wiped.
std::expected<Secret<kWrapShareSize>, GroupCtlError> open_control_wraps(
    Key32 control_id, std::uint64_t period, std::uint64_t epoch, Key32 roster_digest,
    Key32 wraps_digest, std::span<const ByteView> parts, Key32 wrap_seed);

// The roster sealed in a head, opened with the group secret (the first
// half of the share). Malformed when it does not open or does not decode to
// a roster with the head's digest; TooManyMembers for a count above 63.
// Does not look at the MAC.
std::expected<Roster, GroupCtlError> open_roster(const ControlHead& head, Key32 group_secret,
                                                 Key32 control_id, std::uint64_t period);

// Whether the head's MAC is control_mac over its epoch, roster digest and
// wraps digest; all 64 bytes compared in constant time.
bool verify_control_mac(const ControlHead& head, Key32 mac_key, Key32 control_id,
                        std::uint64_t period);

namespace detail {

// The random bytes a box is built from, passed in so known answers can pin
// a whole box.
struct ControlBoxFill {
  ByteView wrap_fill;    // 63 · 80 bytes: position j without a wrap takes bytes 80j..80j+79
  ByteView roster_fill;  // 3625 bytes the roster plaintext starts from
  std::array<Array<24>, kControlPartCount> part_nonces;
  std::array<ByteView, kControlPartCount> part_fills;  // 4052 minus each part's size
};

std::expected<ControlBox, GroupCtlError> build_control_box_with(
    Key32 control_id, std::uint64_t period, const Roster& roster, Key32 mac_key,
    const ControlWraps& wraps, Key32 group_secret, const ControlBoxFill& fill);

}  // namespace detail
}  // namespace qv::crypto
