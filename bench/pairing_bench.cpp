// Costs of pairing and of every one-to-one message: answering an invite and
// completing it (X3DH, Ed25519 signing and verification), a ratchet message
// each way, the DH ratchet step a reply causes, the longest skip a message
// may ask for (4096 keys), and storing and reading back a state.
#include <benchmark/benchmark.h>

#include "crypto/invite.hpp"
#include "crypto/invite_response.hpp"
#include "crypto/ratchet.hpp"
#include "crypto/x25519.hpp"

namespace qv::crypto {
namespace {

constexpr std::uint64_t kNow = 1'750'000'000;
const Bytes kPairId(64, 0x42);

struct Pair {
  Secret<32> x3dh = Secret<32>::random();
  X25519KeyPair spk = X25519KeyPair::generate();
  RatchetState alice = ratchet_init_initiator(X3dhSecret(x3dh), PeerRatchetKey(spk.public_key));
  RatchetState bob = ratchet_init_responder(X3dhSecret(x3dh), OwnRatchetSecret(spk.secret));
};

void BM_AnswerPrekeyBundle(benchmark::State& state) {
  const InviteSecrets secrets = new_invite_secrets();
  const PrekeyBundle bundle = build_prekey_bundle(secrets, expiry_minutes(kNow + 900));
  for (auto _ : state) benchmark::DoNotOptimize(answer_prekey_bundle(bundle, kNow));
}
BENCHMARK(BM_AnswerPrekeyBundle);

void BM_CompleteInvite(benchmark::State& state) {
  const InviteSecrets secrets = new_invite_secrets();
  const auto answer = *answer_prekey_bundle(build_prekey_bundle(secrets, 0), kNow);
  for (auto _ : state) {
    // open_invite_response is all of completing but the bookkeeping.
    benchmark::DoNotOptimize(open_invite_response(secrets, answer.response));
  }
}
BENCHMARK(BM_CompleteInvite);

// One message of a given size sealed by one side and opened by the other in
// the same chain (no DH step): the steady cost of a conversation.
void BM_RatchetMessageInChain(benchmark::State& state) {
  Pair p;
  const Bytes text(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) {
    auto m = ratchet_encrypt(p.alice, kPairId, text);
    benchmark::DoNotOptimize(ratchet_decrypt(p.bob, kPairId, m->header, m->ciphertext));
  }
}
BENCHMARK(BM_RatchetMessageInChain)->Arg(16)->Arg(3996);

// A reply each way in turn: every message makes the receiver step the
// ratchet (two X25519 and two root steps) and draw a new secret.
void BM_RatchetAlternating(benchmark::State& state) {
  Pair p;
  const Bytes text(64, 0x61);
  bool from_alice = true;
  for (auto _ : state) {
    RatchetState& from = from_alice ? p.alice : p.bob;
    RatchetState& to = from_alice ? p.bob : p.alice;
    auto m = ratchet_encrypt(from, kPairId, text);
    benchmark::DoNotOptimize(ratchet_decrypt(to, kPairId, m->header, m->ciphertext));
    from_alice = !from_alice;
  }
}
BENCHMARK(BM_RatchetAlternating);

// The most a message may make a receiver derive: a skip of 4096 keys.
void BM_RatchetSkip4096(benchmark::State& state) {
  Pair p;
  RatchetMessage last;
  for (int i = 0; i <= 4096; ++i) last = *ratchet_encrypt(p.alice, kPairId, Bytes(16, 1));
  for (auto _ : state) {
    RatchetState bob = p.bob.clone();
    benchmark::DoNotOptimize(ratchet_decrypt(bob, kPairId, last.header, last.ciphertext));
  }
}
BENCHMARK(BM_RatchetSkip4096)->Unit(benchmark::kMicrosecond);

void BM_RatchetStoreAndRestore(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decode_ratchet_state(encode_ratchet_state(p.alice)));
  }
}
BENCHMARK(BM_RatchetStoreAndRestore);

}  // namespace
}  // namespace qv::crypto
