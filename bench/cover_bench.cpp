// A cover plan is built for every receive round of the open chat and the
// background sweep (every two seconds or so), and a group sync builds one
// per poll: the plan's cost for the sizes the loops ask for (6 to 55
// addresses, and a rotating round of 100), and one batch alone.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/cover.hpp"
#include "crypto/hash.hpp"

namespace qv::core {
namespace {

std::vector<CoverAddress> addresses(std::size_t n) {
  std::vector<CoverAddress> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = crypto::sha256(crypto::as_bytes(std::to_string(i)));
  return v;
}

const crypto::Array<32> kKey = crypto::sha256(crypto::as_bytes("bench plan key"));

void BM_BuildCoverPlan(benchmark::State& state) {
  const auto entries = addresses(static_cast<std::size_t>(state.range(0)));
  std::uint64_t round = 0;
  for (auto _ : state) benchmark::DoNotOptimize(build_cover_plan(entries, kKey, round++));
}
BENCHMARK(BM_BuildCoverPlan)->Arg(0)->Arg(6)->Arg(55)->Arg(100);

void BM_BuildCoverBatch(benchmark::State& state) {
  const auto entries = addresses(32);
  for (auto _ : state) benchmark::DoNotOptimize(build_cover_batch(entries, kKey));
}
BENCHMARK(BM_BuildCoverBatch);

}  // namespace
}  // namespace qv::core
