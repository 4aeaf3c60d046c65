// The blocking pool sits between every relay request and its caller, so its
// own cost is added to each: the round trip of one job handed over and
// waited for (a warm worker picks it up), and a burst of jobs that each
// need a worker of their own at once.
#include <benchmark/benchmark.h>

#include <vector>

#include "app/blocking_pool.hpp"

namespace qv::app {
namespace {

void BM_PoolRoundTrip(benchmark::State& state) {
  BlockingPool pool;
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pool.spawn([&n] { return ++n; }).wait());
}
BENCHMARK(BM_PoolRoundTrip);

void BM_PoolBurst(benchmark::State& state) {
  const auto jobs = static_cast<std::size_t>(state.range(0));
  BlockingPool pool;
  for (auto _ : state) {
    std::vector<JobHandle<int>> handles;
    handles.reserve(jobs);
    for (std::size_t i = 0; i < jobs; ++i) handles.push_back(pool.spawn([] { return 1; }));
    for (auto& h : handles) benchmark::DoNotOptimize(h.wait());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * jobs));
}
BENCHMARK(BM_PoolBurst)->Arg(8)->Arg(64);

}  // namespace
}  // namespace qv::app
