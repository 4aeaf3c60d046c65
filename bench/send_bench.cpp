// What one text costs on its way out, split the way the send pipeline
// spends it: the record's proof of work (production parameters), sealing
// on the live channel with the vault save that must finish before the
// record leaves (a real vault file, persist_session included), and the
// writes to the relays (loopback test relays behind the SOCKS5 fixture;
// their proof-of-work rule is a cheap one, so the relay's own check of the
// work does not count here). The whole send_message on the same setting,
// with a cheap proof of work, shows what the task adds around them.
#include <benchmark/benchmark.h>

#include <memory>

#include "app/app_test_support.hpp"
#include "chat/chat_checkpoint.hpp"
#include "chat/pairing_complete.hpp"
#include "chat/send.hpp"
#include "core/channel.hpp"
#include "core/frame.hpp"
#include "core/onion.hpp"
#include "core/slots.hpp"
#include "crypto/address.hpp"
#include "crypto/hash.hpp"
#include "crypto/invite.hpp"
#include "crypto/invite_response.hpp"
#include "crypto/pow.hpp"
#include "custody/data_files.hpp"
#include "custody/persist.hpp"
#include "custody/test_support.hpp"
#include "relay/connection.hpp"
#include "relay/put_record.hpp"
#include "tests/fixtures/socks_proxy.hpp"
#include "tests/fixtures/test_relay.hpp"

namespace qv::chat {
namespace {

using namespace std::chrono_literals;
using namespace custody::testing;

constexpr crypto::detail::PowParams kCheapParams{8, 1, {64, 1, 1}};
const crypto::Array<32> kMaster = filled(0x3C);
const std::string kSavedRelay =
    crypto::onion_v3_address(crypto::sha256(crypto::as_bytes("saved relay"))) + ".onion";

std::uint64_t cheap_solve(crypto::ByteView d, crypto::View<32> s, crypto::ByteView p) {
  return crypto::detail::solve_pow_with(d, s, p, kCheapParams);
}

core::Channel sendable_channel() {
  crypto::InviteSecrets invite = crypto::new_invite_secrets();
  const auto bundle = crypto::build_prekey_bundle(invite, crypto::expiry_minutes(1'750'000'180));
  auto accepted = crypto::answer_prekey_bundle(bundle, 1'750'000'060);
  auto channel = establish_paired_channel(accepted->handshake);
  return std::move(*channel);
}

// An application with an open session over a vault on disk, contact 0's
// chat open and verified, and two relays behind the proxy (default and
// saved).
struct World {
  app::testing::TestApp app;
  DataFolderEnv env;
  TestVault vault = make_vault(account_named("aaaa.onion", 1), kMaster);
  qv::testing::TestRelay a{relay_options()}, b{relay_options()};
  qv::testing::SocksProxy proxy{std::chrono::hours(1)};
  std::vector<std::string> hosts;

  static qv::testing::TestRelayOptions relay_options() {
    qv::testing::TestRelayOptions o;
    o.pow = {8, 64, 1};
    o.time_limit = std::chrono::hours(1);
    return o;
  }

  World() {
    if (!custody::save_keystore(vault.file, kMaster)) std::abort();
    core::AccountState account = account_named("aaaa.onion", 1);
    core::Channel channel = sendable_channel();
    core::Contact c;
    c.petname = "kişi";
    c.identity_key = filled(0x10);
    c.dh_key = filled(0x11);
    c.sas_verified = true;
    c.checkpoint = core::encode_channel_checkpoint(channel);
    core::insert_contact(account.contacts, std::move(c));
    *app.state().session->lock() = make_session(std::move(account), kMaster, vault.unlock_key);
    *app.state().live_chat->lock() = app::LiveChat{0, 1, std::move(channel)};
    app.state().relay_addr->lock()->emplace(kSavedRelay);
    hosts = {*core::normalize_onion_address(core::kDefaultRelayOnion), kSavedRelay};
    proxy.forward(hosts[0], a.port());
    proxy.forward(hosts[1], b.port());
    relay::socks_port.store(proxy.port());
  }
  ~World() { relay::socks_port.store(0); }

  // What the pipeline does under the live chat's lock: seal, then save.
  core::RelayRecord seal_and_save(std::string_view text) {
    const auto frame = core::text_frame(text);
    auto live = app.state().live_chat->lock();
    auto record = core::channel_send((*live)->channel, frame.view());
    if (!record || !save_live_chat(**live, app.state()).stored) std::abort();
    return std::move(*record);
  }
};

void BM_SendProofOfWork(benchmark::State& state) {
  World w;
  for (auto _ : state) {
    state.PauseTiming();
    const core::RelayRecord record = w.seal_and_save("pow");
    state.ResumeTiming();
    benchmark::DoNotOptimize(relay::record_write_header(record));
  }
}
BENCHMARK(BM_SendProofOfWork)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_SendSealAndVaultSave(benchmark::State& state) {
  World w;
  for (auto _ : state) benchmark::DoNotOptimize(w.seal_and_save("mühür"));
}
BENCHMARK(BM_SendSealAndVaultSave)->Unit(benchmark::kMillisecond);

void BM_SendVaultSaveAlone(benchmark::State& state) {
  World w;
  for (auto _ : state) {
    auto session = w.app.state().session->lock();
    benchmark::DoNotOptimize(custody::persist_session(**session));
  }
}
BENCHMARK(BM_SendVaultSaveAlone)->Unit(benchmark::kMillisecond);

// Writes of one record to both relays, one after the other.
void BM_SendRelayWrites(benchmark::State& state) {
  World w;
  const relay::detail::RelayTiming timing{[](std::chrono::milliseconds) {}, 5000ms, 5000ms};
  for (auto _ : state) {
    state.PauseTiming();
    const core::RelayRecord record = w.seal_and_save("relay");
    const auto header = relay::detail::record_write_header(cheap_solve, record);
    state.ResumeTiming();
    const auto report =
        relay::detail::put_header_to_relays(timing, w.hosts, *header, record.blob, "k0");
    if (report.accepted.size() != 2) state.SkipWithError("a relay did not store the record");
  }
}
BENCHMARK(BM_SendRelayWrites)->Unit(benchmark::kMillisecond);

// send_message as the task runs it, with the cheap proof of work.
void BM_SendMessageCheapWork(benchmark::State& state) {
  World w;
  SendSeams seams = production_send_seams();
  seams.solve = cheap_solve;
  seams.timing = {[](std::chrono::milliseconds) {}, 5000ms, 5000ms};
  for (auto _ : state) {
    auto r = detail::send_message(w.app.app(), "merhaba", seams);
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_SendMessageCheapWork)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::chat
