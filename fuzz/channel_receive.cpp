// channel_receive opens what a relay hands back for a receive index. The
// blob is sealed, so the harness seals the input itself under the receiving
// leaf's key: an input that is not a genuine message must fail (Malformed
// below a ratchet header, Ratchet otherwise) and leave the channel exactly
// as it was. The raw input as a blob must fail with Seal; and a genuine
// message carrying the input as its frame must open to the same bytes.
#include <cstdlib>

#include "core/channel.hpp"
#include "core/frame.hpp"
#include "crypto/hash.hpp"
#include "crypto/sealing.hpp"
#include "crypto/x25519.hpp"
#include "fuzz_check.hpp"

using namespace qv::core;
using namespace qv::crypto;

namespace {

using qv::fuzz::check;

const Array<32> kX3dh = sha256(as_bytes("fuzz x3dh"));
const Array<32> kDrop = sha256(as_bytes("fuzz drop"));
const Array<32> kSpk = sha256(as_bytes("fuzz spk"));
const Array<32> kOwnRatchet = sha256(as_bytes("fuzz own ratchet"));
const Array<32> kAlice = sha256(as_bytes("fuzz alice"));
const Array<32> kBob = sha256(as_bytes("fuzz bob"));

Channel channel_of(RatchetState ratchet, const Array<32>& own, const Array<32>& peer) {
  auto [send, recv] = derive_address_chains(kDrop, OwnIdentityKey(own), PeerIdentityKey(peer));
  ByteWriter id;
  id.bytes(own < peer ? own : peer).bytes(own < peer ? peer : own);
  return Channel{.ratchet = std::move(ratchet),
                 .pair_id = id.take(),
                 .send_chain = std::move(send),
                 .recv_chain = std::move(recv)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  Channel alice = channel_of(
      qv::crypto::detail::ratchet_init_initiator_with(
          X3dhSecret(kX3dh), PeerRatchetKey(x25519_public(kSpk)), OwnRatchetSecret(kOwnRatchet)),
      kAlice, kBob);
  Channel bob =
      channel_of(ratchet_init_responder(X3dhSecret(kX3dh), OwnRatchetSecret(kSpk)), kBob, kAlice);
  const ChannelCheckpoint before = encode_channel_checkpoint(bob);

  if (size != kReplicaSize) check(channel_receive(bob, 0, in).error() == ChannelError::Seal);

  const auto leaf = address_leaf_at(bob.recv_chain, 0);
  check(leaf.has_value());
  if (size <= kReplicaMaxData) {
    const auto blob = seal_replica(leaf->replica_key(), leaf->slot(), 0, in);
    const auto got = channel_receive(bob, 0, *blob);
    check(!got.has_value());
    check(got.error() ==
          (size < kRatchetHeaderSize ? ChannelError::Malformed : ChannelError::Ratchet));
    check(encode_channel_checkpoint(bob) == before);
  }

  const auto record = channel_send(alice, in);
  if (size > kMaxFrameSize) {
    check(!record && record.error() == ChannelError::Seal);
    return 0;
  }
  check(record.has_value());
  const auto frame = channel_receive(bob, 0, record->blob);
  check(frame.has_value() && ct_equal(*frame, in));
  check(bob.recv_cursor == 1);
  return 0;
}
