#pragma once
// The one-to-one channel: the state of one paired conversation.
//
// A channel holds the double ratchet that encrypts each message, the two
// relay address chains that say where each message is written and read, the
// cursors into those chains, and the write-authorisation keys that let a
// relay accept a write. Every message is one frame sealed by channel_send
// into one 4096-byte RelayRecord; every blob fetched from a receive address
// is opened by channel_receive. The channel is a plain value: no locking,
// clock, file or network access of its own.
//
// Each index i of a chain yields a leaf: slot address, blob key, write
// blinding value. A message is the 40-byte ratchet header followed by the
// ciphertext, sealed as a SealedReplica for (slot, counter i). With write
// authorisation the record lives at effective_slot(slot, A′), A′ being the
// sender's write key blinded by the leaf's blinding value.
//
// Stored form (ChannelCheckpoint), integers little-endian, p = 4 + L,
// q = p + 98 + n:
//   0      L (u32) and the ratchet's stored state (L bytes, 179 as written)
//   p      send chain base (u64) ‖ send chain key (32)
//   p+40   receive chain base (u64) ‖ receive chain key (32)
//   p+80   send cursor (u64) ‖ receive cursor (u64)
//   p+96   n (u16) ‖ pair id (n bytes)
//   q      write-authorisation flag (0 or 1) [‖ own write seed ‖ peer write key]
//   then   empty_rounds (u32)
// 414 bytes with write authorisation, 350 without. Older checkpoints may end
// right after the pair id, or right after the write-authorisation fields.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "core/wire.hpp"
#include "crypto/address.hpp"
#include "crypto/aead.hpp"
#include "crypto/bytes.hpp"
#include "crypto/ratchet.hpp"
#include "crypto/role_key.hpp"
#include "crypto/secret.hpp"

namespace qv::core {

enum class ChannelError : std::uint8_t {
  NoSendChain = 0,   // send: the ratchet has no sending chain yet (the peer must write first)
  Seal = 1,          // send: the frame does not fit one record; receive: the blob does not open
  Ratchet = 2,       // receive: the ratchet refuses or fails to decrypt
  BelowBase = 3,     // either direction: the index is below its chain's base
  Malformed = 4,     // receive: the opened message is shorter than a ratchet header
  BadWriteAuth = 5,  // attach: the peer's write key is not a valid point
};

// "ChannelError::" followed by the variant name (the display form).
std::string_view to_string(ChannelError e) noexcept;
// The variant name alone (the short form).
std::string_view error_name(ChannelError e) noexcept;

// The gap-probe distances beyond the receive cursor, in order.
inline constexpr std::uint64_t kProbeOffsets[7] = {64, 128, 256, 512, 1024, 2048, 4096};
// Empty rounds before probes begin, and before the long-silence state.
inline constexpr std::uint32_t kProbeAfterEmptyRounds = 4;
inline constexpr std::uint32_t kSilentAfterEmptyRounds = 24;
// The window of the open chat: 6, doubling every 4 empty rounds, at most 48.
inline constexpr std::uint64_t kBaseWindow = 6;
inline constexpr std::uint64_t kMaxWindow = 48;

inline constexpr std::size_t kCheckpointWithWriteAuth = 414;
inline constexpr std::size_t kCheckpointWithoutWriteAuth = 350;

// Move-only. Dropping it wipes the ratchet, both chain keys and the
// write-authorisation keys.
//
// Invariants: each chain's base (its index) is at most its cursor, and the
// cursors only grow. A chain holds the key of its base index only; every
// leaf at or above it is derived by stepping forward.
// A receive index and the relay address a message at that index lies at.
struct SlotAddress {
  std::uint64_t index = 0;
  crypto::Array<32> address{};
};

// Receive leaves derived lately, by index; never stored. A quiet chat asks
// for the same window and gap probes every round, and the trial opening of
// what the relays answer there needs the same leaves again: without it
// every round walks the chain some thousands of key steps and blinds every
// address anew. Entries below the receive cursor are dropped as it moves,
// so no leaf of a message already read stays behind.
struct RecvLeaf {
  crypto::AddressLeaf leaf;
  SlotAddress address;
};
using RecvLeafMemo = std::map<std::uint64_t, RecvLeaf>;

struct Channel {
  crypto::RatchetState ratchet;
  // The two identity keys, byte-wise smaller first (64 bytes when built; a
  // restored one may be up to 65535): the associated data of every message.
  crypto::Bytes pair_id;
  crypto::AddressChain send_chain;
  crypto::AddressChain recv_chain;
  std::uint64_t send_cursor = 0;  // next index to write
  std::uint64_t recv_cursor = 0;  // one past the highest index received
  // Message keys the ratchet skipped minus skipped keys it later used,
  // summed since it was last taken. Never stored.
  std::int64_t gap_count = 0;
  // Consecutive receive rounds of the open chat that found nothing;
  // saturates at 4294967295.
  std::uint32_t empty_rounds = 0;
  bool write_auth = false;
  // Present only while write_auth is on.
  crypto::Secret<32> own_write_seed{};
  crypto::Secret<32> peer_write_key{};  // validated when attached or restored
  // Used under the same lock as the rest of the channel (hence mutable: the
  // address queries read the channel and fill it).
  mutable RecvLeafMemo recv_memo{};
};

// The stored form of a channel; it carries the channel's keys.
using ChannelCheckpoint = crypto::SecretBytes;

// The invitee's channel: the ratchet starts towards the inviter's signed
// prekey (`peer_ratchet_key`) and can send at once. The address secret is
// the pairing's drop secret; each side passes its own identity key as its
// own, so one side's sending chain is the other's receiving chain. Every
// key but the address secret is typed by its role (crypto/role_key.hpp),
// so no two of them can trade places.
Channel open_channel_as_initiator(crypto::X3dhSecret x3dh_secret,
                                  crypto::PeerRatchetKey peer_ratchet_key,
                                  crypto::Key32 address_secret,
                                  crypto::OwnIdentityKey own_identity_key,
                                  crypto::PeerIdentityKey peer_identity_key);

// The inviter's channel: its signed-prekey secret is the first ratchet key;
// it cannot send (NoSendChain) until its first message has opened.
Channel open_channel_as_responder(crypto::X3dhSecret x3dh_secret,
                                  crypto::OwnRatchetSecret own_ratchet_secret,
                                  crypto::Key32 address_secret,
                                  crypto::OwnIdentityKey own_identity_key,
                                  crypto::PeerIdentityKey peer_identity_key);

// Our own write seed and the peer's write key, told apart by type: swapped,
// the peer's key would sign our writes and the peer would never find them.
using OwnWriteSeed = crypto::RoleKey<struct OwnWriteSeedRole>;
using PeerWriteKey = crypto::RoleKey<struct PeerWriteKeyRole>;

// Turns write authorisation on. BadWriteAuth (and the channel is dropped,
// its keys wiped) when the peer's key is not a valid write key. Keys the
// channel already had are wiped before the new ones are stored.
std::expected<Channel, ChannelError> attach_peer_write_key(Channel channel,
                                                           OwnWriteSeed own_write_seed,
                                                           PeerWriteKey peer_write_key);

// Seals `frame` into the record of the send cursor and advances the cursor.
//   NoSendChain  nothing changes;
//   Seal         a frame over 3996 bytes: refused before the ratchet moves,
//                so no message key is burnt;
//   BelowBase    the send chain's base lies above the cursor (a broken
//                checkpoint): the ratchet has advanced, the cursor not.
// The record is written to exactly this index: a later send uses the next
// index whatever happens to this record on the relay.
std::expected<RelayRecord, ChannelError> channel_send(Channel& channel, crypto::ByteView frame);

// Opens the blob fetched at receive index `index` and returns the frame.
// BelowBase, Seal (the blob does not open for this index), Malformed (fewer
// than 40 bytes inside) or Ratchet; the channel changes only on success,
// when the gap count takes in the ratchet's skip counters (both reset) and
// the receive cursor moves to index + 1 if that is higher.
std::expected<crypto::SecretBytes, ChannelError> channel_receive(Channel& channel,
                                                                 std::uint64_t index,
                                                                 crypto::ByteView blob);

// Where the peer's message of `index` lies, or none below the receive
// chain's base.
std::optional<SlotAddress> recv_slot_address(const Channel& channel, std::uint64_t index);

// The addresses of indices recv_cursor to recv_cursor + n − 1, ascending;
// empty when that range passes 2^64.
std::vector<SlotAddress> recv_window_addresses(const Channel& channel, std::uint64_t n);

// The window for base width n, widened by silence:
// max(n, min(n · 2^min(empty_rounds / 4, 8), 48)), the product saturating.
std::vector<SlotAddress> recv_window_width(const Channel& channel, std::uint64_t n);

// Gap probes beyond the window: none while empty_rounds < 4; otherwise the
// cursor plus each of kProbeOffsets, or with `single` only
// kProbeOffsets[tick mod 7]. Indices past 2^64 are skipped.
std::vector<SlotAddress> recv_probe_addresses(const Channel& channel, bool single,
                                              std::uint64_t tick);

// Counts one receive round of the open chat (`hit`: it found a message).
// True when the open chat's window width or the long-silence state
// (empty_rounds ≥ 24) changed, so the caller should save the checkpoint.
bool note_poll_round(Channel& channel, bool hit);

// max(0, gap_count), and resets it to 0.
std::uint64_t take_gap_count(Channel& channel);

// The own write public key (what the peer stores as its peer write key), or
// none without write authorisation.
std::optional<crypto::Array<32>> channel_write_public_key(const Channel& channel);

// Moves both chains up to their cursors in the live channel (wiping every
// key below, so no record below a cursor can be opened afterwards), then
// writes the checkpoint. A base above its cursor is a broken invariant and
// stops the process.
ChannelCheckpoint encode_channel_checkpoint(Channel& channel);

// Reads a checkpoint, or none: a short or malformed field, a ratchet state
// that does not decode, a flag other than 0 or 1, a short write-
// authorisation tail, an invalid peer write key, or a chain base above its
// cursor (such bytes cannot come from encode_channel_checkpoint, and a
// channel built from them would stop the process at its next checkpoint).
// A missing flag means no write authorisation; missing or short
// empty_rounds means 0; bytes after it are ignored. gap_count starts at 0.
std::optional<Channel> restore_channel(crypto::ByteView bytes);

namespace detail {
// channel_send with the blob's random nonce and fill given; `fill` must be
// 4052 − 56 − frame.size() bytes (a longer frame is refused with Seal
// before anything is used).
std::expected<RelayRecord, ChannelError> channel_send_with(Channel& channel, crypto::ByteView frame,
                                                           crypto::Nonce24 nonce,
                                                           crypto::ByteView fill);
}  // namespace detail

}  // namespace qv::core
