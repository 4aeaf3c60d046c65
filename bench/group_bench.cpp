// What the group cryptography costs at the largest group (63 members):
// sealing an envelope (62 X25519 products and tags) against opening one
// (one product, one tag) and refusing one of another group (one AEAD open);
// building a control box (63 wrap seals) against the wrap search of a
// member at the first and last position and of someone with no wrap (126
// trials), and opening the roster.
#include <benchmark/benchmark.h>

#include "crypto/groupctl.hpp"
#include "crypto/groupmsg.hpp"
#include "crypto/hash.hpp"
#include "crypto/x25519.hpp"

namespace qv::crypto {
namespace {

constexpr std::size_t kMembers = 63;
constexpr std::uint64_t kPeriod = 20123;

Array<32> secret_of(std::string_view tag, std::size_t i) {
  return sha256(as_bytes(std::string(tag) + std::to_string(i)));
}

struct Fixture {
  Array<32> group_secret = sha256(as_bytes("group secret"));
  Array<32> group_id = sha256(as_bytes("group id"));
  Array<32> control_id = sha256(as_bytes("control id"));
  Array<32> mac_key = sha256(as_bytes("mac key"));
  std::vector<Array<32>> keys;
  Roster roster;
  ControlWraps wraps;
  ControlBox box;
  GroupEnvelope envelope{};

  Fixture() {
    for (std::size_t i = 0; i < kMembers; ++i) {
      keys.push_back(x25519_public(secret_of("member", i)));
      wraps.member_wrap_seeds.emplace_back(secret_of("seed", i));
      wraps.member_values.emplace_back(secret_of("value", i));
    }
    roster.keys = keys;
    roster.group_name = "Aile";
    roster.version = 500;
    box = *build_control_box(control_id, kPeriod, roster, mac_key, wraps, group_secret);
    envelope = *seal_group_envelope(ctx(0), group_secret, 1, as_bytes("merhaba"));
  }

  GroupMessageContext ctx(std::size_t member) const {
    return new_group_message_context(keys, group_id, group_secret, false, roster.version,
                                     secret_of("member", member),
                                     static_cast<std::uint8_t>(member));
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_SealEnvelope(benchmark::State& state) {
  const Fixture& f = fixture();
  const GroupMessageContext ctx = f.ctx(0);
  const Bytes text(3001, 0x61);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(seal_group_envelope(ctx, f.group_secret, ++counter, text));
  }
}
BENCHMARK(BM_SealEnvelope)->Unit(benchmark::kMicrosecond);

void BM_OpenEnvelope(benchmark::State& state) {
  const Fixture& f = fixture();
  const GroupMessageContext ctx = f.ctx(kMembers - 1);
  for (auto _ : state) {
    auto r = open_group_envelope(ctx, f.group_secret, f.envelope);
    if (!r) state.SkipWithError("did not open");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_OpenEnvelope)->Unit(benchmark::kMicrosecond);

void BM_RefuseForeignEnvelope(benchmark::State& state) {
  const Fixture& f = fixture();
  const GroupMessageContext ctx = f.ctx(1);
  const Array<32> other = sha256(as_bytes("another group"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(open_group_envelope(ctx, other, f.envelope));
  }
}
BENCHMARK(BM_RefuseForeignEnvelope)->Unit(benchmark::kMicrosecond);

void BM_BuildControlBox(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        build_control_box(f.control_id, kPeriod, f.roster, f.mac_key, f.wraps, f.group_secret));
  }
}
BENCHMARK(BM_BuildControlBox)->Unit(benchmark::kMicrosecond);

// Head, then the wrap search with the seed of the member at `state.range(0)`
// (63: a seed with no wrap in the box).
void BM_OpenControlBox(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::size_t who = static_cast<std::size_t>(state.range(0));
  const Array<32> seed = who < kMembers ? secret_of("seed", who) : secret_of("stranger", 0);
  const std::array<ByteView, 2> parts{f.box.parts[1], f.box.parts[2]};
  for (auto _ : state) {
    auto head = open_control_head(f.control_id, kPeriod, f.roster.version, f.box.parts[0]);
    auto share = open_control_wraps(f.control_id, kPeriod, f.roster.version, head->roster_digest,
                                    head->wraps_digest, parts, seed);
    if (share.has_value() != (who < kMembers)) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(share);
  }
}
BENCHMARK(BM_OpenControlBox)->Arg(0)->Arg(62)->Arg(63)->Unit(benchmark::kMicrosecond);

void BM_OpenRoster(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto head = open_control_head(f.control_id, kPeriod, f.roster.version, f.box.parts[0]);
  for (auto _ : state) {
    benchmark::DoNotOptimize(open_roster(*head, f.group_secret, f.control_id, kPeriod));
  }
}
BENCHMARK(BM_OpenRoster)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::crypto
