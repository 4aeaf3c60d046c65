#pragma once
// One group in memory while the account is unlocked.
//
// A GroupSession knows who administers the group, the keys that name and
// address it, the current epoch with its roster and group secret, the
// user's own key pair in it, the counters and cursors of its two inbox
// namespaces (0 messages, 1 media), and the de-duplication and media state
// of the receive side. It is built at unlock from the group's stored anchor,
// from a contact's admission, or when the user creates a group; the group
// commands copy its durable fields back into the anchor after each change.
//
// The group secret and the roster are never stored: a session built at
// unlock has neither until a fetched control box has been applied, so it
// can address control boxes but cannot seal or open group messages.
//
// Secrets held: the group secret, the member secret, the wrap-seed key, the
// control key and control id, and pending media pieces. Each sits in a
// wiping holder, so dropping a session wipes them all; drop_group_session
// additionally forgets the group secret and the roster in place (the lock
// does that before it empties the session list).

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/anchors.hpp"
#include "core/control_header.hpp"
#include "core/group_media.hpp"
#include "crypto/bytes.hpp"
#include "crypto/roster.hpp"
#include "crypto/rotation.hpp"
#include "crypto/secret.hpp"

namespace qv::core {

// The two namespaces of a group: its inbox of messages and of media.
inline constexpr std::uint8_t kGroupMessages = 0;
inline constexpr std::uint8_t kGroupMedia = 1;
// Senders a SeenSet tracks: one entry per possible member index.
inline constexpr std::size_t kSeenSenders = 64;

// A (sender, counter) pair hashed with SipHash under a key drawn once per
// process, so nobody outside can choose pairs that collide.
struct SeenPairHash {
  std::size_t operator()(const std::pair<std::uint8_t, std::uint64_t>& p) const noexcept;
};

// The de-duplication state of one namespace.
struct SeenSet {
  // Per member index: the highest accepted counter, or none.
  std::array<std::optional<std::uint64_t>, kSeenSenders> latest{};
  // Every (sender, counter) accepted since the set was last cleared.
  std::unordered_set<std::pair<std::uint8_t, std::uint64_t>, SeenPairHash> pairs;
};

struct GroupSession {
  explicit GroupSession(crypto::OnionRotation wrap) noexcept : wrap_seed(std::move(wrap)) {}

  std::uint8_t slot_number = 0;                  // 0 to 3, shared with the group's stored records
  std::uint8_t admin_contact = kContactRefSelf;  // the administrator's contact slot, or 255
  crypto::Array<32> group_key{};                 // the group's write-authorisation public key
  crypto::Array<32> group_id{};                  // group_id(group_key)
  crypto::Secret<32> member_secret;              // the user's X25519 secret in this group
  crypto::Array<32> member_public{};             // its public key: the user's roster entry
  // The user's per-epoch wrap seeds; its index equals `epoch` after every
  // constructor and every applied box.
  crypto::OnionRotation wrap_seed;
  std::uint64_t epoch = 0;  // roster version of the last applied box
  std::optional<crypto::Roster> roster;
  std::optional<crypto::Secret<32>> group_secret;
  ControlHeader control_header;
  // Keys the control-box part keys and addresses: the group id while the
  // control version is 0 or 1, else ctrl_id_v2 of the control key.
  crypto::Secret<32> control_id;
  // First 8 bytes (little-endian) of the last applied roster digest; 0 = unset.
  std::uint64_t chain_value = 0;
  std::array<std::uint64_t, 2> send_counters{};  // next counter per namespace
  std::array<std::uint64_t, 2> inbox_cursors{};  // fetch cursor per namespace
  std::uint64_t rewind_mark = 0;                 // highest cursor at the last rewind
  std::uint32_t empty_polls = 0;  // consecutive polls that fetched nothing (saturating)
  // The administrator announced a membership change that no newer box has
  // brought yet: sending is refused meanwhile.
  bool membership_changing = false;
  // A group being founded: in memory only so that the founder's own box can
  // be opened against it, without a secret while its writes go out. The
  // group list, the poll tick and sync pass it by until the founding ends.
  bool founding = false;
  SeenSet seen_messages;
  SeenSet seen_media;
  std::uint64_t seen_epoch = 0;  // epoch at which the seen sets and gaps were last emptied
  std::map<std::uint8_t, std::uint64_t> gaps;  // per sender: counters never received
  MediaAssembler media;
};

// A session for a group: group id and member key pair from the group key
// and the account secret, the wrap-seed rotation from `wrap_root` starting
// at `epoch`, no control header (control id = group id), no roster, no
// secret, counters, cursors and seen state empty.
GroupSession new_group_session(std::uint8_t slot_number, std::uint8_t admin_contact,
                               crypto::Key32 group_key, crypto::Key32 wrap_root,
                               std::uint64_t epoch, crypto::Key32 account_secret);

// The administrator's own session: the group key is the public key of the
// group write key of (account secret, slot, generation); the header is
// adopted with apply_control_epoch. The write key is wiped.
GroupSession new_admin_group_session(std::uint8_t slot_number, crypto::Key32 account_secret,
                                     std::uint32_t generation, crypto::Key32 wrap_root,
                                     std::uint64_t epoch, const ControlHeader& header);

// The session of a stored anchor. `group_key` is the caller's: for the
// group the user administers, the public half of its group write key (slot
// number and that slot's generation); for a joined group, the peer write
// key of the administrator's channel. Wrap seed, epoch (its index), send
// counters, inbox cursors, chain value, slot number, administrator contact
// and control header come from the anchor, the control id from the header;
// the rest starts empty. Without roster and secret the session cannot send
// or open messages until a control box has been applied.
GroupSession load_group_session(const GroupAnchor& anchor, crypto::Key32 group_key,
                                crypto::Key32 account_secret);

// The anchor that stores the session's durable fields; load_group_session
// is its inverse. The group commands save it (and persist the account)
// after each change, in particular after a seal and before its append.
GroupAnchor group_anchor_from_session(const GroupSession& session);

// Adopts a control header: nothing changes for version 0 or a version below
// the session's; otherwise the header (an equal version replaces the key)
// and the control id derived from it.
void apply_control_epoch(GroupSession& session, const ControlHeader& header);

// The control id a header gives a group: the group id for versions 0 and 1,
// ctrl_id_v2 of the key for 2 and 3.
crypto::Secret<32> control_id_for(const ControlHeader& header, crypto::Key32 group_id);

// The X25519 shared secret of the user's member secret with member n's
// roster key: the pairwise secret of the group friend keys. None without a
// roster, when the user is not in it, for the user's own index, for n not
// below the member count, or when the result is all zero.
std::optional<crypto::Secret<32>> roster_member_key(const GroupSession& session, std::uint8_t n);

// The user's position in the roster: the first key equal to member_public.
std::optional<std::uint8_t> my_roster_index(const GroupSession& session);

// Sum over the senders of min(skipped, 256), saturating.
std::uint64_t total_gaps(const GroupSession& session);

// Wipes the group secret in place and forgets it, forgets the roster and
// pending media, and clears membership_changing. The remaining keys are
// wiped when the session itself is dropped.
void drop_group_session(GroupSession& session);

SeenSet new_seen_set();
// Empties both parts of the set; `pairs` keeps its allocation.
void clear_seen_set(SeenSet& set);

}  // namespace qv::core
