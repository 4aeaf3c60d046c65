// Costs of one-to-one messaging on a channel with write authorisation: a
// send (ratchet, seal, blinded signature), a receive (open, ratchet), the
// open chat's largest window (48 addresses) and its seven gap probes, each
// leaf derived from the chain's base, and writing and reading a checkpoint.
#include <benchmark/benchmark.h>

#include "core/channel.hpp"
#include "core/frame.hpp"
#include "crypto/hash.hpp"
#include "crypto/wauth.hpp"
#include "crypto/x25519.hpp"

namespace qv::core {
namespace {

using crypto::Array;
using crypto::as_bytes;
using crypto::sha256;

struct Pair {
  Channel alice, bob;
};

Pair pair_up() {
  const Array<32> x3dh = sha256(as_bytes("bench x3dh")), drop = sha256(as_bytes("bench drop"));
  const Array<32> spk = sha256(as_bytes("bench spk"));
  const Array<32> a = sha256(as_bytes("bench alice")), b = sha256(as_bytes("bench bob"));
  const Array<32> seed_a = sha256(as_bytes("seed a")), seed_b = sha256(as_bytes("seed b"));
  const auto key_of = [](const Array<32>& seed) {
    return crypto::wauth_public_key(crypto::wauth_key_from_seed(seed));
  };
  using crypto::OwnIdentityKey, crypto::PeerIdentityKey, crypto::X3dhSecret;
  Channel alice = *attach_peer_write_key(
      open_channel_as_initiator(X3dhSecret(x3dh),
                                crypto::PeerRatchetKey(crypto::x25519_public(spk)), drop,
                                OwnIdentityKey(a), PeerIdentityKey(b)),
      OwnWriteSeed(seed_a), PeerWriteKey(key_of(seed_b)));
  Channel bob = *attach_peer_write_key(
      open_channel_as_responder(X3dhSecret(x3dh), crypto::OwnRatchetSecret(spk), drop,
                                OwnIdentityKey(b), PeerIdentityKey(a)),
      OwnWriteSeed(seed_b), PeerWriteKey(key_of(seed_a)));
  return {std::move(alice), std::move(bob)};
}

void BM_ChannelSend(benchmark::State& state) {
  Pair p = pair_up();
  const auto frame = text_frame("merhaba, nasılsın?");
  for (auto _ : state) {
    benchmark::DoNotOptimize(channel_send(p.alice, frame));
    // The send path checkpoints before it publishes, which keeps the chain's
    // base at its cursor (otherwise every leaf is derived from index 0).
    state.PauseTiming();
    (void)encode_channel_checkpoint(p.alice);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ChannelSend);

void BM_ChannelReceive(benchmark::State& state) {
  Pair p = pair_up();
  const auto frame = text_frame("merhaba, nasılsın?");
  for (auto _ : state) {
    state.PauseTiming();
    const std::uint64_t index = p.alice.send_cursor;
    const auto record = channel_send(p.alice, frame);
    (void)encode_channel_checkpoint(p.alice);
    (void)encode_channel_checkpoint(p.bob);
    state.ResumeTiming();
    benchmark::DoNotOptimize(channel_receive(p.bob, index, record->blob));
  }
}
BENCHMARK(BM_ChannelReceive);

void BM_ReceiveWindow48(benchmark::State& state) {
  Pair p = pair_up();
  p.bob.empty_rounds = 12;
  for (auto _ : state) benchmark::DoNotOptimize(recv_window_width(p.bob, kBaseWindow));
}
BENCHMARK(BM_ReceiveWindow48);

void BM_SevenProbes(benchmark::State& state) {
  Pair p = pair_up();
  p.bob.empty_rounds = 4;
  for (auto _ : state) benchmark::DoNotOptimize(recv_probe_addresses(p.bob, false, 0));
}
BENCHMARK(BM_SevenProbes);

void BM_CheckpointAndRestore(benchmark::State& state) {
  Pair p = pair_up();
  for (auto _ : state) {
    const ChannelCheckpoint cp = encode_channel_checkpoint(p.alice);
    benchmark::DoNotOptimize(restore_channel(cp));
  }
}
BENCHMARK(BM_CheckpointAndRestore);

}  // namespace
}  // namespace qv::core
