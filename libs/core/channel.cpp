/*
 * Implements the paired channel: sending, receiving, receive-address queries and checkpoints.
 * Sending encrypts a frame with the double ratchet, using the pair id as associated data. It then
 * seals the ratchet header and ciphertext under the leaf at the send cursor, and with write
 * authorisation signs the result with the leaf's blinding. Receiving opens a blob with the leaf of
 * its index and decrypts it, then moves the receive cursor and the gap count. The address queries
 * and receiving share one memo of receive leaves, pruned below the cursor and cleared when it
 * would grow past 128 entries. The checkpoint first advances both chains to their cursors and then
 * writes every field, and restore reads the same fields back and accepts the shorter forms written
 * by older checkpoints.
 */
#include "core/channel.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "core/frame.hpp"
#include "crypto/sealing.hpp"
#include "crypto/wauth.hpp"
#include "platform/fatal.hpp"

namespace qv::core {

using crypto::Array;
using crypto::ByteReader;
using crypto::ByteView;
using crypto::ByteWriter;
using crypto::Key32;
using crypto::Secret;
using crypto::SecretBytes;

namespace {

// Each chain takes an 8-byte base and a 32-byte key, and there are two 8-byte cursors: 2 × 40 + 16
// = 96.
constexpr std::size_t kChainsAndCursors = 96;  // two chains (8 + 32 each) and two cursors
// The values of the checkpoint's write-authorisation flag byte. restore_channel rejects any other
// value.
constexpr std::uint8_t kWriteAuthOff = 0;
constexpr std::uint8_t kWriteAuthOn = 1;

// The trial blinding that tells whether a key is a usable write key: the
// scalar of 32 bytes of 0x01. Acceptance does not depend on the scalar.
constexpr Array<32> kTrialBlinding = [] {
  Array<32> a{};
  a.fill(0x01);
  return a;
}();

// A key counts as valid exactly when it can be blinded at all. The trial blinding stands in for
// any leaf's blinding value.
bool valid_write_key(Key32 key) {
  return crypto::blind_public_key(key, kTrialBlinding).has_value();
}

// Both sides order the two keys the same way, so they arrive at identical bytes. For example, with
// own = 01… and peer = 02…, own comes first here, and on the peer's side its own key 02… comes
// second.
crypto::Bytes pair_id_of(Key32 own, Key32 peer) {
  // On equality the own key comes first (both orders are the same bytes).
  const bool own_first =
      !std::lexicographical_compare(peer.begin(), peer.end(), own.begin(), own.end());
  ByteWriter w;
  w.bytes(own_first ? own : peer).bytes(own_first ? peer : own);
  return w.take();
}

// The chains are derived from the address secret together with both identity keys. The cursors
// start at 0, write authorisation is off and the memo is empty.
Channel new_channel(crypto::RatchetState ratchet, Key32 address_secret, crypto::OwnIdentityKey own,
                    crypto::PeerIdentityKey peer) {
  auto [send, recv] = crypto::derive_address_chains(address_secret, own, peer);
  return Channel{.ratchet = std::move(ratchet),
                 .pair_id = pair_id_of(own.bytes(), peer.bytes()),
                 .send_chain = std::move(send),
                 .recv_chain = std::move(recv)};
}

// For example, n = 6 with 9 empty rounds gives 2 doublings: 6 << 2 = 24, and min(24, 48) = 24.
// After 32 or more empty rounds the shift is 8 and 1536 is capped to 48. The overflow test
// saturates instead of losing high bits, and the outer max keeps an n above 48 as it is.
std::uint64_t window_of(std::uint64_t n, std::uint32_t empty_rounds) {
  const unsigned doublings = std::min<std::uint32_t>(empty_rounds / 4, 8);
  const std::uint64_t widened = n > (std::numeric_limits<std::uint64_t>::max() >> doublings)
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : n << doublings;
  return std::max(n, std::min(widened, kMaxWindow));
}

using Sealer = std::function<std::expected<crypto::SealedReplica, crypto::SealError>(
    Key32 key, crypto::Slot slot, std::uint64_t counter, ByteView data)>;

// Shared by channel_send and detail::channel_send_with, which differ only in the sealer. The send
// cursor is the only channel field written here, and it moves only on success.
std::expected<RelayRecord, ChannelError> send_sealed_by(Channel& channel, ByteView frame,
                                                        const Sealer& seal) {
  if (!channel.ratchet.sending_chain) return std::unexpected(ChannelError::NoSendChain);
  // Refused before the ratchet moves: an oversized frame must not burn a
  // message key, which the peer would later report as a lost message.
  if (frame.size() > kMaxFrameSize) return std::unexpected(ChannelError::Seal);

  // The pair id is the associated data. A refusal from the ratchet is reported as NoSendChain.
  auto message = crypto::ratchet_encrypt(channel.ratchet, channel.pair_id, frame);
  if (!message) return std::unexpected(ChannelError::NoSendChain);

  // If this fails, the ratchet has already advanced but the cursor stays where it was.
  const auto leaf = crypto::address_leaf_at(channel.send_chain, channel.send_cursor);
  if (!leaf) return std::unexpected(ChannelError::BelowBase);

  ByteWriter body;
  body.bytes(crypto::encode_ratchet_header(message->header)).bytes(message->ciphertext);
  // The send cursor is the counter the blob is sealed for. The receiver opens it with the same
  // number as its index.
  auto blob = seal(leaf->replica_key(), leaf->slot(), channel.send_cursor, body.view());
  if (!blob) return std::unexpected(ChannelError::Seal);

  RelayRecord record;
  record.blob = *blob;
  std::ranges::copy(leaf->slot(), record.slot.begin());
  // Without write authorisation the record's address is the leaf's raw slot.
  record.address = record.slot;
  if (channel.write_auth) {
    // The digest covers the slot and the sealed blob, signed under the leaf's blinding value. The
    // address then comes from the first 32 bytes of the proof, and the whole proof goes with the
    // record.
    const crypto::WriteAuthKey key = crypto::wauth_key_from_seed(channel.own_write_seed);
    const crypto::WriteAuthProof proof = crypto::wauth_sign_blinded(
        key, leaf->write_blinding(), crypto::wauth_message_digest(leaf->slot(), record.blob));
    record.address = crypto::effective_slot(leaf->slot(), std::span(proof).first<32>());
    record.write_proof = proof;
  }
  channel.send_cursor += 1;
  return record;
}

// With write authorisation the address depends on the peer's write key blinded by this leaf. That
// key was checked by valid_write_key when it was attached or restored, so a failed blinding stops
// the process rather than returning an error.
SlotAddress address_of_leaf(const Channel& channel, std::uint64_t index,
                            const crypto::AddressLeaf& leaf) {
  SlotAddress out{.index = index};
  if (channel.write_auth) {
    const auto blinded = crypto::blind_public_key(channel.peer_write_key, leaf.write_blinding());
    if (!blinded) qv::fatal("peer_wpk kanal kurulurken doğrulandı");
    out.address = crypto::effective_slot(leaf.slot(), *blinded);
  } else {
    std::ranges::copy(leaf.slot(), out.address.begin());
  }
  return out;
}

// More than a round's window and probes (55) and a sweep's few; past it the
// memo starts again rather than grow.
constexpr std::size_t kRecvMemoLimit = 128;

// Drops what the cursor has passed (and what the chain can no longer give).
void prune_recv_memo(const Channel& channel) {
  // Indices below the chain's base can no longer be derived, so the floor is whichever of the
  // cursor and the base is higher.
  const std::uint64_t floor = std::max(channel.recv_cursor, channel.recv_chain.index());
  std::erase_if(channel.recv_memo, [&](const auto& e) { return e.first < floor; });
}

// The memo's entries for ascending receive indices, derived in one walk of
// the chain where missing. Indices below the chain's index get none.
std::vector<const RecvLeaf*> recv_leaves(const Channel& channel,
                                         std::span<const std::uint64_t> indices) {
  // The limit is checked against every requested index, including ones already in the memo, so a
  // large request can clear entries it would have reused.
  prune_recv_memo(channel);
  if (channel.recv_memo.size() + indices.size() > kRecvMemoLimit) channel.recv_memo.clear();
  std::vector<std::uint64_t> missing;
  for (const std::uint64_t i : indices) {
    // Indices below the base are never derived, and later they come back as null.
    if (i >= channel.recv_chain.index() && !channel.recv_memo.contains(i)) missing.push_back(i);
  }
  // A single walk serves all the missing indices, which must be ascending. A leaf the chain cannot
  // give comes back empty and is skipped.
  auto leaves = crypto::address_leaves_at(channel.recv_chain, missing);
  for (std::size_t k = 0; k < missing.size(); ++k) {
    if (!leaves[k]) continue;
    SlotAddress address = address_of_leaf(channel, missing[k], *leaves[k]);
    channel.recv_memo.try_emplace(missing[k], RecvLeaf{std::move(*leaves[k]), address});
  }
  std::vector<const RecvLeaf*> out;
  out.reserve(indices.size());
  for (const std::uint64_t i : indices) {
    const auto it = channel.recv_memo.find(i);
    // These pointers stay valid only until the next prune or clear of the memo, so callers use
    // them at once.
    out.push_back(it == channel.recv_memo.end() ? nullptr : &it->second);
  }
  return out;
}

// The addresses of ascending receive indices.
std::vector<SlotAddress> slot_addresses(const Channel& channel,
                                        std::span<const std::uint64_t> indices) {
  std::vector<SlotAddress> out;
  out.reserve(indices.size());
  for (const RecvLeaf* entry : recv_leaves(channel, indices)) {
    // Indices with no leaf are dropped, so the result can be shorter than the request. Each
    // address carries its own index.
    if (entry != nullptr) out.push_back(entry->address);
  }
  return out;
}

std::optional<SlotAddress> slot_address(const Channel& channel, std::uint64_t index) {
  const auto one = slot_addresses(channel, std::span(&index, 1));
  if (one.empty()) return std::nullopt;
  return one.front();
}

}  // namespace

std::string_view to_string(ChannelError e) noexcept {
  switch (e) {
    case ChannelError::NoSendChain:
      return "ChannelError::NoSendChain";
    case ChannelError::Seal:
      return "ChannelError::Seal";
    case ChannelError::Ratchet:
      return "ChannelError::Ratchet";
    case ChannelError::BelowBase:
      return "ChannelError::BelowBase";
    case ChannelError::Malformed:
      return "ChannelError::Malformed";
    case ChannelError::BadWriteAuth:
      return "ChannelError::BadWriteAuth";
  }
  return "ChannelError::?";
}

std::string_view error_name(ChannelError e) noexcept {
  // Removes the 14-character prefix, so Seal becomes "Seal" and an unknown value becomes "?".
  return to_string(e).substr(std::string_view("ChannelError::").size());
}

Channel open_channel_as_initiator(crypto::X3dhSecret x3dh_secret,
                                  crypto::PeerRatchetKey peer_ratchet_key, Key32 address_secret,
                                  crypto::OwnIdentityKey own_identity_key,
                                  crypto::PeerIdentityKey peer_identity_key) {
  return new_channel(crypto::ratchet_init_initiator(x3dh_secret, peer_ratchet_key), address_secret,
                     own_identity_key, peer_identity_key);
}

Channel open_channel_as_responder(crypto::X3dhSecret x3dh_secret,
                                  crypto::OwnRatchetSecret own_ratchet_secret, Key32 address_secret,
                                  crypto::OwnIdentityKey own_identity_key,
                                  crypto::PeerIdentityKey peer_identity_key) {
  return new_channel(crypto::ratchet_init_responder(x3dh_secret, own_ratchet_secret),
                     address_secret, own_identity_key, peer_identity_key);
}

std::expected<Channel, ChannelError> attach_peer_write_key(Channel channel,
                                                           OwnWriteSeed own_write_seed,
                                                           PeerWriteKey peer_write_key) {
  // The key is checked before anything changes. Because the channel is taken by value, on error it
  // is simply dropped.
  if (!valid_write_key(peer_write_key.bytes())) return std::unexpected(ChannelError::BadWriteAuth);
  // Assigning a new Secret wipes the old bytes it replaces.
  channel.own_write_seed = Secret<32>(own_write_seed.bytes());
  channel.peer_write_key = Secret<32>(peer_write_key.bytes());
  channel.write_auth = true;
  // Cached addresses were computed without write authorisation or with the previous keys.
  channel.recv_memo.clear();  // its addresses were of the old keys
  return channel;
}

std::expected<RelayRecord, ChannelError> channel_send(Channel& channel, ByteView frame) {
  return send_sealed_by(channel, frame,
                        [](Key32 key, crypto::Slot slot, std::uint64_t counter, ByteView data) {
                          return crypto::seal_replica(key, slot, counter, data);
                        });
}

namespace detail {
std::expected<RelayRecord, ChannelError> channel_send_with(Channel& channel, ByteView frame,
                                                           crypto::Nonce24 nonce, ByteView fill) {
  // nonce and fill are captured by reference, which is safe only because send_sealed_by calls the
  // sealer before returning.
  return send_sealed_by(
      channel, frame, [&](Key32 key, crypto::Slot slot, std::uint64_t counter, ByteView data) {
        return crypto::detail::seal_replica_with(key, slot, counter, data, nonce, fill);
      });
}
}  // namespace detail

std::expected<SecretBytes, ChannelError> channel_receive(Channel& channel, std::uint64_t index,
                                                         ByteView blob) {
  // The entry is null when the index lies below the receive chain's base.
  const RecvLeaf* entry = recv_leaves(channel, std::span(&index, 1)).front();
  if (entry == nullptr) return std::unexpected(ChannelError::BelowBase);
  const crypto::AddressLeaf& leaf = entry->leaf;
  // The index is the counter here, matching the send cursor the sender sealed with.
  const auto message = crypto::open_replica(leaf.replica_key(), leaf.slot(), index, blob);
  if (!message) return std::unexpected(ChannelError::Seal);
  // The length is checked first, so the header slice and the subspan that follows never reach past
  // the message.
  if (message->size() < crypto::kRatchetHeaderSize) {
    return std::unexpected(ChannelError::Malformed);
  }
  const auto header =
      crypto::decode_ratchet_header(message->view().first(crypto::kRatchetHeaderSize));
  if (!header) return std::unexpected(ChannelError::Malformed);
  auto frame = crypto::ratchet_decrypt(channel.ratchet, channel.pair_id, *header,
                                       message->view().subspan(crypto::kRatchetHeaderSize));
  if (!frame) return std::unexpected(ChannelError::Ratchet);

  // Keys the ratchet skipped during this call, minus skipped keys it used. For example, a gap
  // count of 5 with 3 skipped and 1 hit gives 7. The sum saturates at the int64 bounds instead of
  // wrapping.
  const std::int64_t delta = static_cast<std::int64_t>(channel.ratchet.skipped_count) -
                             static_cast<std::int64_t>(channel.ratchet.skipped_hits);
  std::int64_t sum;
  if (__builtin_add_overflow(channel.gap_count, delta, &sum)) {
    sum = delta > 0 ? std::numeric_limits<std::int64_t>::max()
                    : std::numeric_limits<std::int64_t>::min();
  }
  channel.gap_count = sum;
  channel.ratchet.skipped_count = 0;
  channel.ratchet.skipped_hits = 0;
  // An older index opened late leaves the cursor where it is, so the cursor only grows.
  if (index >= channel.recv_cursor) channel.recv_cursor = index + 1;
  // Leaves below the new cursor are dropped, including the leaf of the message just opened.
  prune_recv_memo(channel);
  return std::move(*frame);
}

std::optional<SlotAddress> recv_slot_address(const Channel& channel, std::uint64_t index) {
  return slot_address(channel, index);
}

std::vector<SlotAddress> recv_window_addresses(const Channel& channel, std::uint64_t n) {
  std::uint64_t end;
  // A window running past 2^64 returns no addresses at all.
  if (__builtin_add_overflow(channel.recv_cursor, n, &end)) return {};
  std::vector<std::uint64_t> indices;
  // The reservation is capped so a huge n does not allocate up front. The loop still pushes all n
  // indices.
  indices.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, 4096)));
  for (std::uint64_t i = channel.recv_cursor; i < end; ++i) indices.push_back(i);
  return slot_addresses(channel, indices);
}

std::vector<SlotAddress> recv_window_width(const Channel& channel, std::uint64_t n) {
  return recv_window_addresses(channel, window_of(n, channel.empty_rounds));
}

std::vector<SlotAddress> recv_probe_addresses(const Channel& channel, bool single,
                                              std::uint64_t tick) {
  if (channel.empty_rounds < kProbeAfterEmptyRounds) return {};
  const std::span<const std::uint64_t> all(kProbeOffsets);
  // With single, one offset is taken in turn: tick 9 gives 9 mod 7 = 2, which is offset 256.
  const std::span<const std::uint64_t> offsets = single ? all.subspan(tick % all.size(), 1) : all;
  std::vector<std::uint64_t> indices;  // ascending, as the offsets are
  for (const std::uint64_t offset : offsets) {
    std::uint64_t index;
    // A probe past 2^64 is left out, and the others are kept.
    if (!__builtin_add_overflow(channel.recv_cursor, offset, &index)) indices.push_back(index);
  }
  return slot_addresses(channel, indices);
}

bool note_poll_round(Channel& channel, bool hit) {
  const std::uint32_t before = channel.empty_rounds;
  // A hit resets the count. A miss adds one, saturating at the u32 maximum.
  const std::uint32_t after =
      hit ? 0 : (before == std::numeric_limits<std::uint32_t>::max() ? before : before + 1);
  channel.empty_rounds = after;
  // For example, 3 → 4 empty rounds widens the window from 6 to 12 (true), 4 → 5 leaves it at 12
  // (false), and 23 → 24 enters the long-silence state (true).
  return window_of(kBaseWindow, before) != window_of(kBaseWindow, after) ||
         (before >= kSilentAfterEmptyRounds) != (after >= kSilentAfterEmptyRounds);
}

std::uint64_t take_gap_count(Channel& channel) {
  // A negative balance, with more used skipped keys than skips, is reported as 0 and is discarded
  // with the reset.
  const std::int64_t gap = channel.gap_count;
  channel.gap_count = 0;
  return gap > 0 ? static_cast<std::uint64_t>(gap) : 0;
}

std::optional<Array<32>> channel_write_public_key(const Channel& channel) {
  if (!channel.write_auth) return std::nullopt;
  return crypto::wauth_public_key(crypto::wauth_key_from_seed(channel.own_write_seed));
}

// The chains are advanced in the live channel, not a copy. Keys below each cursor are gone
// afterwards even if the checkpoint is never stored.
ChannelCheckpoint encode_channel_checkpoint(Channel& channel) {
  if (!crypto::advance_address_chain(channel.send_chain, channel.send_cursor)) {
    qv::fatal("send tabanı imlecin üstünde olamaz");
  }
  if (!crypto::advance_address_chain(channel.recv_chain, channel.recv_cursor)) {
    qv::fatal("recv tabanı imlecin üstünde olamaz");
  }
  prune_recv_memo(channel);
  // The pair id's length has to fit its u16 length field.
  if (channel.pair_id.size() > std::numeric_limits<std::uint16_t>::max()) {
    qv::fatal("pair_id uzunluğu u16 sığar");
  }
  const Secret<crypto::kRatchetStateSize> ratchet = crypto::encode_ratchet_state(channel.ratchet);
  // For example, with a 179-byte ratchet state and a 64-byte pair id: 4 + 179 + 96 + 2 + 64 + 1 +
  // 4 = 350 bytes, or 414 with the two 32-byte write keys.
  const std::size_t size = 4 + ratchet.size() + kChainsAndCursors + 2 + channel.pair_id.size() + 1 +
                           (channel.write_auth ? 64 : 0) + 4;
  ChannelCheckpoint out(size);
  ByteWriter w(out.span());
  w.u32(static_cast<std::uint32_t>(ratchet.size()))
      .bytes(ratchet.view())
      .u64(channel.send_chain.index())
      .bytes(channel.send_chain.key())
      .u64(channel.recv_chain.index())
      .bytes(channel.recv_chain.key())
      .u64(channel.send_cursor)
      .u64(channel.recv_cursor)
      .u16(static_cast<std::uint16_t>(channel.pair_id.size()))
      .bytes(channel.pair_id);
  if (channel.write_auth) {
    w.u8(kWriteAuthOn).bytes(channel.own_write_seed.view()).bytes(channel.peer_write_key.view());
  } else {
    w.u8(kWriteAuthOff);
  }
  w.u32(channel.empty_rounds);
  return out;
}

std::optional<Channel> restore_channel(ByteView bytes) {
  ByteReader r(bytes);
  // Fields are read in the order the encoder wrote them. r.ok() is checked after each group of
  // reads rather than after every read.
  const std::uint32_t ratchet_size = r.u32();
  const ByteView ratchet_bytes = r.bytes(ratchet_size);
  if (!r.ok()) return std::nullopt;
  auto ratchet = crypto::decode_ratchet_state(ratchet_bytes);
  if (!ratchet) return std::nullopt;

  const std::uint64_t send_base = r.u64();
  Secret<32> send_key;
  r.read_into(send_key.span());
  const std::uint64_t recv_base = r.u64();
  Secret<32> recv_key;
  r.read_into(recv_key.span());
  const std::uint64_t send_cursor = r.u64();
  const std::uint64_t recv_cursor = r.u64();
  const std::uint16_t pair_id_size = r.u16();
  const ByteView pair_id = r.bytes(pair_id_size);
  if (!r.ok()) return std::nullopt;
  // A base above its cursor cannot come from an encoded channel; accepting
  // it would stop the process at the channel's next checkpoint.
  if (send_base > send_cursor || recv_base > recv_cursor) return std::nullopt;

  Channel channel{.ratchet = std::move(*ratchet),
                  .pair_id = crypto::Bytes(pair_id.begin(), pair_id.end()),
                  .send_chain = crypto::AddressChain(send_key, send_base),
                  .recv_chain = crypto::AddressChain(recv_key, recv_base),
                  .send_cursor = send_cursor,
                  .recv_cursor = recv_cursor};

  // A checkpoint that stops here gives a channel without write authorisation and with no empty
  // rounds.
  if (r.remaining() == 0) return channel;  // ends after the pair id
  const std::uint8_t flag = r.u8();
  if (flag == kWriteAuthOn) {
    r.read_into(channel.own_write_seed.span());
    r.read_into(channel.peer_write_key.span());
    // The peer key is validated before write authorisation is turned on, because address_of_leaf
    // relies on it being blindable.
    if (!r.ok() || !valid_write_key(channel.peer_write_key)) return std::nullopt;
    channel.write_auth = true;
  } else if (flag != kWriteAuthOff) {
    return std::nullopt;
  }
  // With fewer than 4 bytes left, empty_rounds stays 0. Anything after it is ignored.
  if (r.remaining() >= 4) channel.empty_rounds = r.u32();
  return channel;
}

}  // namespace qv::core
