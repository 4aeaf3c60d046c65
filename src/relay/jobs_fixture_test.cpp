// The Tor bring-up job against a scripted control port: the port it learns,
// the texts of each failing step, and the control connection closed in
// every case.
#include <gtest/gtest.h>

#include "main/blocking_pool.hpp"
#include "platform/random.hpp"
#include "relay/jobs.hpp"
#include "tests/fixtures/control_server.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qv::relay {
namespace {

using namespace std::chrono_literals;
using qv::testing::ScriptedControlServer;
using qv::testing::TempDir;
using qv::testing::TorScript;
using Clock = std::chrono::steady_clock;

const crypto::Bytes kCookie(32, 0xC0);
const tor::detail::ControlTiming kFast{
    .retry = 50ms, .receive_timeout = 2000ms, .bootstrap_poll = 20ms};

tor::detail::NonceSource system_nonce() {
  return [](std::span<std::uint8_t, 32> out) { return platform::try_random_bytes(out); };
}

TEST(TorBringUpJob, LearnsTheSocksPortAndClosesTheControlConnection) {
  TempDir t;
  ScriptedControlServer server(qv::testing::tor_like({.cookie = kCookie}));
  qv::testing::write_control_files(t.path(), server.port(), kCookie);
  app::BlockingPool pool;

  auto r = tor_bring_up_job(pool, t.path(), 75s).wait();  // the production job
  ASSERT_TRUE(r.has_value()) << r.error().description;
  ASSERT_TRUE(r->has_value()) << r->error();
  EXPECT_EQ(**r, 9150);
  // The script ends when the job closes the connection, not by its own
  // 5-second read limit.
  const auto t0 = Clock::now();
  const auto cmds = server.commands();
  EXPECT_LT(Clock::now() - t0, 2s);
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[2], "GETINFO status/bootstrap-phase");
  EXPECT_EQ(cmds[3], "GETINFO net/listeners/socks");
}

TEST(TorBringUpJob, EachFailingStepHasItsOwnPrefix) {
  const std::string stuck =
      "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=10 TAG=conn_done "
      "SUMMARY=\"Connected to a relay\"\r\n250 OK\r\n";
  struct Case {
    const char* name;
    bool server;  // whether a control port is there at all
    TorScript script;
    std::string want_prefix;
    std::size_t want_commands;
  } cases[] = {
      {"no control_port file",
       false,
       {},
       "tor kontrolüne bağlanılamadı: control_port dosyası okunamadı",
       0},
      {"bootstrap never done",
       true,
       {.cookie = kCookie, .bootstrap_replies = {stuck}},
       "tor bootstrap tamamlanamadı: bootstrap zaman aşımı; son: status/bootstrap-phase=NOTICE "
       "BOOTSTRAP PROGRESS=10 TAG=conn_done",
       0},
      {"no SOCKS listener",
       true,
       {.cookie = kCookie, .socks_reply = "552 Unrecognized key \"net/listeners/socks\"\r\n"},
       "tor SOCKS portu öğrenilemedi: GETINFO reddedildi: 552",
       4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::optional<ScriptedControlServer> server;
    if (c.server) {
      server.emplace(qv::testing::tor_like(c.script));
      qv::testing::write_control_files(t.path(), server->port(), kCookie);
    }
    const auto r = detail::bring_up_tor(t.path(), 400ms, 300ms, kFast, system_nonce());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(c.want_prefix)) << r.error();
    if (server) {
      const auto t0 = Clock::now();
      const auto cmds = server->commands();
      EXPECT_LT(Clock::now() - t0, 2s) << "the control connection was left open";
      if (c.want_commands) {
        EXPECT_EQ(cmds.size(), c.want_commands);
      }
    }
  }
}

}  // namespace
}  // namespace qv::relay
