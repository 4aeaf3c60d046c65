#pragma once
// A group's roster: its members' X25519 group identity keys in member
// order (a member's position is its index everywhere in the group
// protocol), the group's name, optional member names, the version (the
// group's epoch) and the digest of the roster it replaced, so the rosters
// of a group form a hash chain.
//
// Plaintext, as sealed into the head of a control box (3625 bytes; every
// byte that no field covers is random):
//
//   0            member count n (0 to 63)
//   1 + 32·i     key of member i, i = 0..62 (random for i ≥ n)
//   2017         group name length g (0 to 32)
//   2018         group name, then random bytes up to 32
//   2050 + 25·i  name length of member i (0 to 24; random for i ≥ n)
//   2051 + 25·i  name of member i, then random bytes up to 24
//
// Two older forms are still read, never written: 2017 bytes (count and
// keys only) and 2050 bytes (count, keys and group name).
//
// Digest: SHA-256("vellmoran/v1/grp-roster" ‖ version (u64) ‖ prev_digest ‖
// n (u16) ‖ keys ‖ ["name" ‖ g (u8) ‖ group name, when not empty] ‖
// ["mnames" ‖ (len (u8) ‖ name) for every member, when any name is not
// empty]).
//
// Names: trimmed of Unicode white space at both ends; no control character
// (U+0000 to U+001F, U+007F to U+009F); valid UTF-8; at most 32 bytes for
// the group, 24 for a member, and a member name does not begin with "@".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "crypto/secret.hpp"

namespace qv::crypto {

inline constexpr std::size_t kRosterMaxMembers = 63;
inline constexpr std::size_t kGroupNameMaxBytes = 32;
inline constexpr std::size_t kMemberNameMaxBytes = 24;
inline constexpr std::size_t kRosterPlainSize = 3625;           // written
inline constexpr std::size_t kRosterPlainSizeKeysOnly = 2017;   // read only
inline constexpr std::size_t kRosterPlainSizeGroupName = 2050;  // read only

// The failure code of the roster and the control box (one byte on the wire
// of the group flows).
enum class GroupCtlError : std::uint8_t {
  TooManyMembers = 0,  // more than 63 members, members plus evicted above 63, or per-member
                       // lists of unequal length
  Malformed = 1,       // a name breaks its rule, a decoded roster or control part is malformed,
                       // a key is degenerate, a digest or an authentication check fails
  NotFound = 2,        // no such member, or no key wrap of the control box opens for the caller
  Evicted = 3,         // the control box carries an eviction notice for the caller
};

struct Roster {
  std::vector<Array<32>> keys;            // at most 63; its length is the member count
  std::string group_name;                 // may be empty
  std::vector<std::string> member_names;  // empty, or one entry per member
  std::uint64_t version = 0;              // the group's epoch
  Array<32> prev_digest{};                // zero for a group's first roster

  bool operator==(const Roster&) const = default;
};

// The trimmed copy of a group name (possibly empty); Malformed when the
// text is not valid UTF-8, or when trimmed it is longer than 32 bytes or
// holds a control character.
std::expected<std::string, GroupCtlError> validate_group_name(std::string_view text);

// The trimmed copy of a member name (possibly empty); Malformed when the
// text is not valid UTF-8, or when trimmed it is longer than 24 bytes,
// holds a control character, or begins with "@".
std::expected<std::string, GroupCtlError> validate_member_name(std::string_view text);

// The roster's digest, over the roster exactly as it stands.
Array<32> roster_digest(const Roster& roster);

// Names member `index`: the text is validated (its failure returned as is),
// then NotFound when the index is not below the member count. Only then is
// the roster changed: the names list is extended with empty names up to
// the member count, entry `index` replaced, and the list emptied when every
// entry is empty.
std::expected<void, GroupCtlError> set_roster_member_name(Roster& roster, std::size_t index,
                                                          std::string_view text);

// Entry `index` of the member names, or "" when the list has no such entry.
std::string_view roster_member_name(const Roster& roster, std::size_t index);

// The position of the first key equal to `key`.
std::optional<std::size_t> roster_index_of(const Roster& roster, Key32 key);

// Whether a roster can be written so that its readers accept it, checked in
// this order: more than 63 members is TooManyMembers; a group name that is
// not exactly its own validated (trimmed) form is Malformed, since a reader
// trims it and then computes another digest; a names list that is neither
// empty nor one entry per member, or an entry that is not exactly its own
// validated form, is Malformed.
std::expected<void, GroupCtlError> check_roster_encoding(const Roster& roster);

// The 3625-byte plaintext of a roster that passes check_roster_encoding
// (else its failure): drawn at random first, then the fields written over.
std::expected<SecretBytes, GroupCtlError> encode_roster_plaintext(const Roster& roster);

// Rebuilds a roster from an opened plaintext with the version and previous
// digest of the control head that carried it, and checks it against the
// head's roster digest. The length picks the form (2017, 2050 or 3625 bytes,
// else Malformed); a count above 63 is TooManyMembers; a degenerate key, a
// length byte above its limit, a name that is not valid UTF-8 or breaks its
// rule (a member name must also be stored trimmed), and a digest that
// differs are Malformed. A group name is trimmed as it is read. No partial
// roster is ever returned.
std::expected<Roster, GroupCtlError> decode_roster_plaintext(ByteView plain, std::uint64_t version,
                                                             Key32 prev_digest,
                                                             Key32 expected_digest);

namespace detail {
// Steps of decode_roster_plaintext before the digest check: the roster the
// plaintext holds, with the given version and previous digest.
std::expected<Roster, GroupCtlError> parse_roster_plaintext(ByteView plain, std::uint64_t version,
                                                            Key32 prev_digest);

// The deterministic core of encode_roster_plaintext: `fill` is the 3625
// bytes the plaintext starts from.
std::expected<SecretBytes, GroupCtlError> encode_roster_plaintext_with(const Roster& roster,
                                                                       View<kRosterPlainSize> fill);
}  // namespace detail

}  // namespace qv::crypto
