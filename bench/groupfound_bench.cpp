// Founding a group with the production proof of work: twelve proofs, then
// twelve writes (to an in-memory relay, so the figure is the proofs and
// the vault save). Beside the wall time, a prober thread takes the session
// and group-list locks over and over and reports the longest wait for
// each: the longest time either lock was held against other commands.
// Holding the session across the plan, as the founding once did, would
// show the whole plan time there.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/app_test_support.hpp"
#include "core/onion.hpp"
#include "crypto/address.hpp"
#include "crypto/hash.hpp"
#include "crypto/pow.hpp"
#include "custody/data_files.hpp"
#include "custody/test_support.hpp"
#include "groups/found.hpp"

namespace qv::groups {
namespace {

using namespace custody::testing;
using Clock = std::chrono::steady_clock;

const crypto::Array<32> kMaster = filled(0x3C);

struct World {
  app::testing::TestApp app;
  DataFolderEnv env;
  TestVault vault = make_vault(account_named("aaaa.onion", 1), kMaster);

  World() {
    if (!custody::save_keystore(vault.file, kMaster)) std::abort();
    *app.state().session->lock() =
        make_session(account_named("aaaa.onion", 1), kMaster, vault.unlock_key);
  }
};

GroupRelay memory_relay() {
  GroupRelay r;
  r.put = [](const std::string&, const core::RelayWriteHeader&, const crypto::Bytes&,
             const std::string&) -> Waited<RelayResult<bool>> { return true; };
  r.solve = [](crypto::ByteView d, crypto::View<32> s, crypto::ByteView p) {
    return crypto::solve_pow(d, s, p);
  };
  r.now = [] { return std::uint64_t{1'750'000'000}; };
  r.default_relay = std::string(core::kDefaultRelayOnion);
  return r;
}

void BM_GroupFoundTwelveProofs(benchmark::State& state) {
  double session_wait_ms = 0, groups_wait_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    World w;
    std::atomic<bool> done{false};
    Clock::duration longest_session{}, longest_groups{};
    std::jthread prober([&] {
      while (!done) {
        auto t0 = Clock::now();
        { auto s = w.app.state().session->lock(); }
        auto t1 = Clock::now();
        { auto g = w.app.state().group_sessions->lock(); }
        auto t2 = Clock::now();
        longest_session = std::max(longest_session, t1 - t0);
        longest_groups = std::max(longest_groups, t2 - t1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    const GroupRelay relay = memory_relay();
    state.ResumeTiming();
    auto r = group_create(w.app.state(), w.app.sink, relay);
    state.PauseTiming();
    done = true;
    prober.join();
    if (!r) state.SkipWithError(r.error().c_str());
    using ms = std::chrono::duration<double, std::milli>;
    session_wait_ms = std::max(session_wait_ms, ms(longest_session).count());
    groups_wait_ms = std::max(groups_wait_ms, ms(longest_groups).count());
    state.ResumeTiming();
  }
  state.counters["session_held_max_ms"] = session_wait_ms;
  state.counters["groups_held_max_ms"] = groups_wait_ms;
}
BENCHMARK(BM_GroupFoundTwelveProofs)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace qv::groups
