// A whole pairing as the two programs run it, in one process: the inviter
// creates an invite and polls for the answer, the invitee fetches the
// bundle, answers and stores the contact, the inviter approves at once and
// both end with the open chat. The relay is the test relay behind the
// SOCKS5 fixture, demanding the real proof of work; every pause is the
// real one. Reported: the wall time from create_invite to both sides
// paired, the part of it spent in the proof of work (both writes: the
// bundle and the answer), and the rest, which the inviter's 3.4–4.6 s
// answer polls and the one-second decision wait should dominate.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/app_test_support.hpp"
#include "app/events.hpp"
#include "chat/accept_invite.hpp"
#include "chat/invite.hpp"
#include "chat/invite_task.hpp"
#include "core/onion.hpp"
#include "core/vault_regions.hpp"
#include "crypto/pow.hpp"
#include "custody/data_files.hpp"
#include "custody/test_support.hpp"
#include "platform/process.hpp"
#include "relay/connection.hpp"
#include "tests/fixtures/socks_proxy.hpp"
#include "tests/fixtures/test_relay.hpp"
#include "tor/launch.hpp"

namespace qv::chat {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The real search, its time added up.
struct TimedSolver {
  std::atomic<std::int64_t> ns{0};
  std::atomic<int> calls{0};
  core::PowSolver solver() {
    return [this](crypto::ByteView d, crypto::View<32> s, crypto::ByteView p) {
      const auto start = Clock::now();
      const std::uint64_t nonce = crypto::solve_pow(d, s, p);
      ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      ++calls;
      return nonce;
    };
  }
};

void stand_in_tor(app::AppState& state) {
  auto child = platform::ChildProcess::spawn("/bin/sleep", {"600"});
  if (!child) std::abort();
  state.tor_cell.lock()->emplace(std::move(*child), tor::TorLaunch{});
}

void BM_PairingEndToEnd(benchmark::State& state) {
  qv::testing::TestRelay relay;  // the real proof-of-work rule
  qv::testing::SocksProxy proxy;
  proxy.forward(*core::normalize_onion_address(core::kDefaultRelayOnion), relay.port());
  relay::socks_port.store(proxy.port());

  for (auto _ : state) {
    // The seams first: the detached tasks use them until the applications
    // have ended.
    TimedSolver pow;
    InviteHooks invite_hooks = production_invite_hooks();
    invite_hooks.solve = pow.solver();
    AcceptHooks accept_hooks = production_accept_hooks();
    accept_hooks.solve = pow.solver();

    app::testing::TestApp inviter, invitee;
    // One vault file for both: the inviter's account in its unlock region,
    // the invitee's in the decoy region, so both sides' saves are real.
    custody::testing::DataFolderEnv folder;
    const crypto::Array<32> master = custody::testing::filled(0x3C);
    auto vault = custody::testing::make_vault(custody::testing::account_named("", 1), master);
    if (!custody::save_keystore(vault.file, master)) std::abort();
    auto decoy = core::open_account_vault(vault.file, crypto::as_bytes("decoy pw"), master);
    if (!decoy || !decoy->state) std::abort();
    *inviter.state().session->lock() = custody::testing::make_session(
        custody::testing::account_named("", 1), master, vault.unlock_key);
    *invitee.state().session->lock() = custody::testing::make_session(
        custody::testing::account_named("", 0xDE), master, decoy->password_key.view());
    stand_in_tor(inviter.state());
    stand_in_tor(invitee.state());

    const auto start = Clock::now();
    auto link = detail::create_invite(inviter.app(), 900, std::nullopt, invite_hooks);
    if (!link) {
      state.SkipWithError(link.error().c_str());
      break;
    }
    auto accepted = detail::accept_invite(invitee.app(), link->get<std::string>(), accept_hooks);
    if (!accepted) {
      state.SkipWithError(accepted.error().c_str());
      break;
    }
    if (!inviter.sink.wait_for(app::event::pair_request, 120s)) {
      state.SkipWithError("no pairing request");
      break;
    }
    if (!pair_approve(inviter.state())) std::abort();
    const bool both = inviter.sink.wait_for(app::event::paired, 60s).has_value() &&
                      invitee.sink.wait_for(app::event::paired, 60s).has_value();
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    if (!both) {
      state.SkipWithError("the pairing did not complete");
      break;
    }
    const double pow_s = static_cast<double>(pow.ns.load()) / 1e9;
    state.SetIterationTime(total);
    state.counters["total_s"] = total;
    state.counters["pow_s"] = pow_s;
    state.counters["rest_s"] = total - pow_s;
    state.counters["pow_solves"] = pow.calls.load();
  }
  relay::socks_port.store(0);
}
BENCHMARK(BM_PairingEndToEnd)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qv::chat
