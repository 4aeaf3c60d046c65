// Costs of the primitives every message pays for, and of the Argon2id runs
// behind unlocking a vault (256 MiB, 3 passes) and one proof-of-work attempt
// (64 MiB, 3 passes), through both Argon2id back ends.
#include <benchmark/benchmark.h>

#include "crypto/argon2.hpp"
#include "crypto/hash.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/sealing.hpp"

namespace qv::crypto {
namespace {

const Array<32> kKey = sha256(as_bytes("bench key"));
const Array<32> kSlot = sha256(as_bytes("bench slot"));

void BM_SealReplica(benchmark::State& state) {
  const Bytes data(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) benchmark::DoNotOptimize(seal_replica(kKey, kSlot, 1, data));
}
BENCHMARK(BM_SealReplica)->Arg(0)->Arg(4052);

void BM_OpenReplica(benchmark::State& state) {
  const auto blob = *seal_replica(kKey, kSlot, 1, Bytes(4052, 0x42));
  for (auto _ : state) benchmark::DoNotOptimize(open_replica(kKey, kSlot, 1, blob));
}
BENCHMARK(BM_OpenReplica);

void BM_HkdfExpand(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(hkdf_expand(kKey, as_bytes("vellmoran/v1/addr-leaf"), 96));
  }
}
BENCHMARK(BM_HkdfExpand);

template <bool kReference>
void BM_Argon2id(benchmark::State& state) {
  const Argon2Params p{static_cast<std::uint32_t>(state.range(0)), 3, 1};
  const Bytes salt(16, 7);
  Array<32> out;
  for (auto _ : state) {
    const auto r = kReference ? detail::argon2id_reference(as_bytes("pw"), salt, p, out)
                              : argon2id(as_bytes("pw"), salt, p, out);
    if (!r) state.SkipWithError("argon2id failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Argon2id<false>)->Name("BM_Argon2id/sodium")->Arg(65536)->Arg(262144)
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Argon2id<true>)->Name("BM_Argon2id/reference")->Arg(65536)->Arg(262144)
    ->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace qv::crypto
