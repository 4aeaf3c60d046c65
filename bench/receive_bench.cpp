// What receiving costs while nothing happens, and how long a message takes
// to show once it was sent.
//
// Idle cost: one application with an open session and one open chat,
// set up as the program sets itself up (the watchdog, and the receive
// loops started through the starter setup installs, the way the first
// open chat starts them), fetching from the test relay behind the SOCKS5
// fixture. The relay and the proxy run in a child process, so the
// process's own CPU time (getrusage) is the application's alone: user and
// system time over a fixed wall time, as a share of one core. The same
// application with no session open shows what the watchdog and the idle
// loops cost by themselves.
//
// The key work of one idle round, by the chat's miss count, shows where
// that time goes.
//
// Delivery latency: two applications in one process paired with each
// other, the receiver's loop running. Timed from send_message's answer
// (the record is on the relay) to the receiver's "qv-message". Each send
// waits a random 0 to 2.3 s first, so sends fall anywhere in the loop's
// rhythm rather than always just after a round. The relay checks a cheap
// proof-of-work rule: the work happens before the answer and is not part of
// the latency.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/app_state.hpp"
#include "app/app_test_support.hpp"
#include "app/events.hpp"
#include "chat/open_chat_poll.hpp"
#include "chat/pairing_complete.hpp"
#include "chat/send.hpp"
#include "core/channel.hpp"
#include "core/onion.hpp"
#include "core/vault_regions.hpp"
#include "crypto/invite.hpp"
#include "crypto/invite_response.hpp"
#include "crypto/pow.hpp"
#include "custody/data_files.hpp"
#include "custody/test_support.hpp"
#include "main/start.hpp"
#include "platform/random.hpp"
#include "relay/connection.hpp"
#include "tests/fixtures/socks_proxy.hpp"
#include "tests/fixtures/test_relay.hpp"

namespace qv::chat {
namespace {

using namespace std::chrono_literals;
using namespace custody::testing;
using Clock = std::chrono::steady_clock;

constexpr crypto::detail::PowParams kCheapParams{8, 1, {64, 1, 1}};
const crypto::Array<32> kMaster = filled(0x3C);
constexpr std::uint64_t kNow = 1'750'000'000;

std::uint64_t cheap_solve(crypto::ByteView d, crypto::View<32> s, crypto::ByteView p) {
  return crypto::detail::solve_pow_with(d, s, p, kCheapParams);
}

// The test relay and the SOCKS5 fixture carrying the built-in default
// relay's host to it, in a child process that ends when this object goes
// (or this process does: its end of the pipe closes either way).
class RelayProcess {
 public:
  RelayProcess() {
    int ports[2];
    int hold[2];
    if (::pipe(ports) != 0 || ::pipe(hold) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(ports[0]);
      ::close(hold[1]);
      serve(ports[1], hold[0]);
      std::_Exit(0);
    }
    ::close(ports[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (::read(ports[0], &socks_port_, sizeof socks_port_) != sizeof socks_port_) std::abort();
    ::close(ports[0]);
  }
  ~RelayProcess() {
    ::close(hold_);
    ::waitpid(pid_, nullptr, 0);
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  std::uint16_t socks_port() const { return socks_port_; }

 private:
  static void serve(int ports, int hold) {
    qv::testing::TestRelayOptions o;
    o.pow = {8, 64, 1};
    o.time_limit = std::chrono::hours(1);
    qv::testing::TestRelay relay(o);
    qv::testing::SocksProxy proxy(std::chrono::hours(1));
    proxy.forward(*core::normalize_onion_address(core::kDefaultRelayOnion), relay.port());
    const std::uint16_t port = proxy.port();
    if (::write(ports, &port, sizeof port) != sizeof port) std::_Exit(1);
    ::close(ports);
    char c;
    while (::read(hold, &c, 1) > 0) {
    }
  }

  pid_t pid_ = -1;
  int hold_ = -1;
  std::uint16_t socks_port_ = 0;
};

// Both channels of one real pairing: the invitee's can send at once.
struct ChannelPair {
  core::Channel invitee;
  core::Channel inviter;
};
ChannelPair paired_channels() {
  crypto::InviteSecrets invite = crypto::new_invite_secrets();
  const auto bundle = crypto::build_prekey_bundle(invite, crypto::expiry_minutes(kNow + 180));
  auto accepted = crypto::answer_prekey_bundle(bundle, kNow + 60);
  if (!accepted) std::abort();
  auto completed = crypto::complete_invite(invite, accepted->response);
  if (!completed) std::abort();
  auto invitee = establish_paired_channel(accepted->handshake);
  auto inviter = establish_paired_channel(completed->handshake);
  if (!invitee || !inviter) std::abort();
  return {std::move(*invitee), std::move(*inviter)};
}

// An open session whose contact 0 holds `channel` (verified), that
// contact's chat open on it, over the vault region `region_key` opens.
void open_chat_session(app::testing::TestApp& app, std::uint8_t tag, core::Channel channel,
                       crypto::View<32> region_key, std::uint32_t misses = 0) {
  channel.empty_rounds = misses;
  core::AccountState account = account_named("", tag);
  core::Contact c;
  c.petname = "kişi";
  c.identity_key = filled(0x10);
  c.dh_key = filled(0x11);
  c.sas_verified = true;
  c.checkpoint = core::encode_channel_checkpoint(channel);
  core::insert_contact(account.contacts, std::move(c));
  *app.state().session->lock() = make_session(std::move(account), kMaster, region_key);
  *app.state().live_chat->lock() = app::LiveChat{0, 1, std::move(channel)};
  *app.state().active_chat->lock() = 0;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// The measured stretch of idling.
constexpr auto kIdleWall = 30s;

// One application idling for kIdleWall with the watchdog and the receive
// loops running; with `session`, a session is open with one chat that has
// been silent for `misses` rounds.
void idle(benchmark::State& state, bool session, std::uint32_t misses) {
  RelayProcess relay;
  relay::socks_port.store(relay.socks_port());
  std::FILE* devnull = std::fopen("/dev/null", "w");
  if (devnull == nullptr) std::abort();
  for (auto _ : state) {
    app::testing::TestApp app;
    DataFolderEnv folder;
    TestVault vault = make_vault(account_named("", 1), kMaster);
    if (!custody::save_keystore(vault.file, kMaster)) std::abort();
    if (session) {
      open_chat_session(app, 1, paired_channels().invitee, vault.unlock_key, misses);
    }
    // As the program: setup installs the starter and starts the watchdog;
    // the first open chat (or unlock) claims the receive loops.
    app::detail::setup(app.app(), devnull, std::chrono::seconds(1));
    if (!app::start_receive_loops_once(app.state())) std::abort();

    const auto wall_start = Clock::now();
    const double cpu_start = cpu_seconds();
    std::this_thread::sleep_for(kIdleWall);
    const double cpu = cpu_seconds() - cpu_start;
    const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    state.SetIterationTime(wall);
    state.counters["wall_s"] = wall;
    state.counters["cpu_ms"] = cpu * 1e3;
    state.counters["cpu_ms_per_min"] = cpu * 1e3 * 60.0 / wall;
    state.counters["core_share_pct"] = 100.0 * cpu / wall;
    if (const auto timing = *app.state().poll_timing_cell->lock()) {
      state.counters["last_round_ms"] = static_cast<double>(timing->round_ms);
    }
    // The application ends here: its loops and the watchdog are stopped
    // and joined outside the measured stretch.
  }
  std::fclose(devnull);
  relay::socks_port.store(0);
}

// A chat just opened (its window widens and the gap probes begin after 4
// quiet rounds) and one that has been quiet for a minute or more (24
// misses: the widest window and the probes, the steady state of a chat
// nobody writes in).
void BM_IdleOneOpenChat(benchmark::State& state) {
  idle(state, true, static_cast<std::uint32_t>(state.range(0)));
}
BENCHMARK(BM_IdleOneOpenChat)
    ->ArgName("misses_at_start")
    ->Arg(0)
    ->Arg(24)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_IdleNoSession(benchmark::State& state) { idle(state, false, 0); }
BENCHMARK(BM_IdleNoSession)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The key work of one idle round on the open chat, by the chat's miss
// count: the slot addresses of the receive window and, from 4 misses on,
// of the gap probes up to 4096 ahead (each walks the receive address chain
// from its base), then the trial opening of what the relay answers at each
// of them (random bytes for an empty slot), which walks the chain again.
// This is where the idle loop spends its time.
void BM_IdleRoundKeyWork(benchmark::State& state) {
  core::Channel channel = paired_channels().inviter;
  channel.empty_rounds = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint8_t> blob(4096);
  platform::random_bytes(blob);
  std::size_t slots = 0;
  for (auto _ : state) {
    const auto window = receive_round_window(channel);
    slots = window.size();
    for (const auto& w : window) {
      benchmark::DoNotOptimize(core::channel_receive(channel, w.index, blob));
    }
  }
  state.counters["slots"] = static_cast<double>(slots);
}
BENCHMARK(BM_IdleRoundKeyWork)
    ->ArgName("misses")
    ->Arg(0)
    ->Arg(4)
    ->Arg(24)
    ->Unit(benchmark::kMillisecond);

void BM_DeliveryLatency(benchmark::State& state) {
  RelayProcess relay;
  relay::socks_port.store(relay.socks_port());

  app::testing::TestApp sender, receiver;
  // One vault file for both: the sender's account in its unlock region,
  // the receiver's in the decoy region, so both sides' saves are real.
  DataFolderEnv folder;
  TestVault vault = make_vault(account_named("", 1), kMaster);
  if (!custody::save_keystore(vault.file, kMaster)) std::abort();
  auto decoy = core::open_account_vault(vault.file, crypto::as_bytes("decoy pw"), kMaster);
  if (!decoy || !decoy->state) std::abort();
  ChannelPair channels = paired_channels();
  open_chat_session(sender, 1, std::move(channels.invitee), vault.unlock_key);
  open_chat_session(receiver, 0xDE, std::move(channels.inviter), decoy->password_key.view());
  spawn_open_chat_poll(receiver.app());

  SendSeams seams = production_send_seams();
  seams.solve = cheap_solve;

  double sum = 0, low = 1e9, high = 0;
  int n = 0;
  for (auto _ : state) {
    std::array<std::uint8_t, 2> r{};
    platform::random_bytes(r);
    std::this_thread::sleep_for(std::chrono::milliseconds((r[0] | (r[1] << 8)) * 2300 / 65536));
    receiver.sink.clear();
    const std::string text = "ölçüm " + std::to_string(n);
    const auto sent = detail::send_message(sender.app(), text, seams);
    const auto start = Clock::now();
    if (!sent) {
      state.SkipWithError(sent.error().c_str());
      break;
    }
    const auto got = receiver.sink.wait_for(app::event::message, 30s);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!got || got->payload["text"] != text) {
      state.SkipWithError("the message did not arrive");
      break;
    }
    state.SetIterationTime(secs);
    sum += secs;
    low = std::min(low, secs);
    high = std::max(high, secs);
    ++n;
  }
  if (n > 0) {
    state.counters["mean_s"] = sum / n;
    state.counters["min_s"] = low;
    state.counters["max_s"] = high;
  }
  relay::socks_port.store(0);
}
BENCHMARK(BM_DeliveryLatency)->Iterations(16)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::chat
