#pragma once
// The records that the cells of the application state hold.
//
// Records whose fields the application state itself fixes are complete
// here, and so are the open session and the open chat. The others belong
// to subsystems that are not built yet (the chat subsystem's receive
// timing, pairing request and media reassembly, the group subsystem's
// publish and friend records): each has its own type, so that the cell
// already has its final shape and guard, and holds only the fields the
// page's views read so far; the owning subsystem gives it the rest when it
// is built.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/key_page.hpp"
#include "core/account_state.hpp"
#include "core/channel.hpp"
#include "core/group_control.hpp"
#include "core/group_media.hpp"
#include "crypto/secret.hpp"

namespace qv::app {

// The open session: the unlocked account and the keys of the vault region
// it came from. Dropping it wipes both (the account's secrets through their
// own types, the key page by zeroing it before it is released). It moves,
// never copies.
struct Session {
  core::AccountState account;
  LockedKeyPage keys;
};

// The open chat: whose it is, which installation of a chat it is, and its
// channel. The contact index travels with the channel so that a save files
// the channel under the contact it belongs to, whatever happens to the
// active_chat cell meanwhile; the generation grows each time another chat
// is installed, so that a send can tell that the chat it checked is still
// the one open. Its cell can be asked to empty itself when its holder lets
// go (Cell::empty_on_release), which the session lock does when the chat is
// busy; dropping it wipes the channel's keys.
struct LiveChat {
  std::uint8_t contact_index = 0;
  std::uint64_t generation = 0;
  core::Channel channel;
};

// How the open chat's last receive round went, for the settings screen:
// the fetch wave after which the receive cursor's slot was in hand (none
// when it never was), the round's length, and the addresses and waves
// fetched.
struct PollTiming {
  std::optional<std::uint64_t> cursor_wave;
  std::uint64_t round_ms = 0;
  std::uint64_t get_count = 0;
  std::uint64_t wave_count = 0;
};

// The pairing request waiting for the inviter's decision: the contact slot
// reserved for it and the invitee's answer as it arrived (an encoded
// InviteResponse: public keys and a sealed body, no secret of ours). The
// pairing work adds what else it needs.
struct PendingPairRequest {
  std::uint64_t slot_index = 0;
  std::vector<std::uint8_t> response;
};

// A control-box publish that too few parts reached: the group's local slot
// and the whole plan, exactly as it was handed in, so that a retry sends the
// same writes (slots, signatures, proofs of work) again. The plan carries
// the administrator's next record (wrap seeds, control secret): it wipes
// itself when the record is dropped.
struct PendingPublish {
  std::uint8_t slot_number = 0;
  std::optional<core::GroupPublishPlan> plan;
  // The session (session_generation) the plan was made in; it is retried
  // only in that one.
  std::uint64_t session = 0;
};

// A change of the administered group that reached the relay after its
// session ended: the administrator's next record and the own box, sealed
// under a key of the account's secret, and the tag of that secret that
// names the account (custody/held_publish.hpp).
struct HeldChange {
  std::array<std::uint8_t, 32> account_tag{};
  std::vector<std::uint8_t> sealed;
};

// An in-group friend request: the group's local slot, the sender's member
// index, the request id the sender drew and the sealed bundle as it came
// (bytes 10 on of the record; it opens only for this member, and holds the
// sender's public keys, no secret of ours).
struct FriendRequest {
  std::uint8_t group_slot = 0;
  std::uint8_t from_index = 0;
  std::uint64_t request_id = 0;
  std::vector<std::uint8_t> packet{};
};

// One chat line (a message text or a notice) that the background sweep
// opened while its chat was not open; opening the chat hands it to the page.
struct UnreadText {
  std::string text;
  // A warning of the system's own (a gap, a long silence), not something
  // the contact sent: shown with the chat's lines but never counted as an
  // unread message.
  bool warning = false;
};

// The reassembly buffer of incoming one-to-one media, shared by the open
// chat's receive loop and the background sweep: pieces are kept by
// (contact index, media id), and the assembler counts the unfinished media
// it gave up (its `dropped`) until a receive path reports them.
struct PartialMedia {
  core::MediaAssembler assembler;
};

// The user's open invite: the contact slot it reserved and its token.
struct PendingInvite {
  std::uint8_t slot_index = 0;
  std::uint64_t token = 0;
};

// A contact's request to join the group the user administers, received
// over the contact's channel: who asked, and the public key the requester
// made for that group (what admitting it adds to the roster).
struct JoinRequest {
  std::uint64_t contact_index = 0;
  std::array<std::uint8_t, 32> key{};
};

// A member's request to change its name in a group.
struct NameChangeRequest {
  std::array<std::uint8_t, 32> group_id{};
  std::uint64_t contact_index = 0;
  std::string name;
};

// What the background sweep leaves for a contact's chat: the stored
// checkpoint its round started from and the newer encoded channel state.
// Both carry channel keys, so both wipe themselves.
struct DeferredCheckpoint {
  crypto::SecretBytes base;
  crypto::SecretBytes newer;
};

// How many sweeps in a row found nothing for a closed chat, as the
// background sweep counts them: the count stored in the checkpoint moves
// only when the window changes, so the sweep keeps the running count here.
// It holds while the contact's stored checkpoint is still `base` (the one
// the count was taken on); any other writer of the checkpoint (opening or
// closing the chat, a send) makes the sweep start again from the stored
// count. `base` carries channel keys and wipes itself.
struct SweepMissCount {
  crypto::SecretBytes base;
  std::uint32_t misses = 0;
};

// The decision on a pending pairing request.
inline constexpr std::uint8_t kPairUndecided = 2;
inline constexpr std::uint8_t kPairApprove = 1;
inline constexpr std::uint8_t kPairReject = 0;

}  // namespace qv::app
