// start_tor and is_tor_ready with a fake tor program and scripted control
// ports: the order of the transports, the exact progress lines, the SOCKS
// port set and cleared, the Tor cell after each outcome, and overlapping
// starts.
#include <gtest/gtest.h>

#include <signal.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "app/app_state.hpp"
#include "app/blocking_pool.hpp"
#include "app/event_sink.hpp"
#include "custody/test_support.hpp"
#include "custody/wipe.hpp"
#include "platform/random.hpp"
#include "relay/connection.hpp"
#include "relay/tor_start.hpp"
#include "tests/fixtures/control_server.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qv::relay {
namespace {

using namespace std::chrono_literals;
using qv::testing::ScopedEnv;
using qv::testing::ScriptedControlServer;
using qv::testing::TempDir;
using qv::testing::TorScript;

const crypto::Bytes kStartCookie(32, 0xC0);
const tor::detail::ControlTiming kStartFast{
    .retry = 50ms, .receive_timeout = 2000ms, .bootstrap_poll = 20ms};
const std::string kStuckBootstrap =
    "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=10 TAG=conn_done "
    "SUMMARY=\"Connected to a relay\"\r\n250 OK\r\n";

const std::string kDirect = "doğrudan Tor";
const std::string kObfs4 = "gömülü obfs4 köprüleri";
const std::string kSnowflake = "Snowflake";
const std::string kOwn = "kendi köprülerin";

std::string slurp(const Path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const Path& p) {
  std::istringstream in(slurp(p));
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class RecordingSink final : public app::EventSink {
 public:
  void emit(std::string_view name, const nlohmann::json& payload) noexcept override {
    std::lock_guard l(mutex_);
    if (name == app::kLogEvent && payload.is_string()) {
      logs_.push_back(payload.get<std::string>());
    } else {
      others_.push_back(std::string(name));
    }
  }
  std::vector<std::string> logs() const {
    std::lock_guard l(mutex_);
    EXPECT_TRUE(others_.empty());
    return logs_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> logs_, others_;
};

// One start_tor setting: data folders in a temporary folder, the fake tor
// under the name tor, a plan of what each launch of it does, and a bring-up
// with short waits that records the limit it was given.
class TorStartFixture : public ::testing::Test {
 protected:
  TorStartFixture()
      : local_("LOCALAPPDATA", (t_ / "local").c_str()),
        roaming_("APPDATA", (t_ / "roaming").c_str()),
        plan_env_("QV_FAKE_TOR_PLAN", (t_ / "plan").c_str()),
        cookie_env_("QV_FAKE_TOR_COOKIE_HEX", crypto::to_hex(kStartCookie).c_str()) {
    std::filesystem::create_directories(t_ / "bin");
    std::filesystem::create_directories(t_ / "plugins");
    std::filesystem::create_symlink(QV_FAKE_TOR, tor_path());
    socks_port.store(0);
  }
  ~TorStartFixture() override { socks_port.store(0); }

  Path tor_path() const { return t_ / "bin" / "tor"; }
  Path kip() const { return t_ / "roaming" / "vellmoran" / "tor-kip"; }
  Path data_dir() const { return t_ / "local" / "qv-gui" / "tor"; }

  // What each launch of the fake tor does, in order.
  void plan(const std::vector<std::string>& steps) {
    std::ofstream out(t_ / "plan");
    for (const auto& s : steps) out << s << "\n";
  }
  // One line per launch: "<pid> alive=<n> bridges=<m>".
  std::vector<std::string> launches() const { return lines_of(t_ / "plan.log"); }

  void install_plugins() {
    for (const char* p : {"obfs4proxy", "snowflake-client"}) std::ofstream(t_ / "plugins" / p);
  }
  void write_user_bridges() {
    std::filesystem::create_directories(t_ / "roaming" / "vellmoran");
    std::ofstream(t_ / "roaming" / "vellmoran" / "bridges.txt")
        << "obfs4 127.0.0.1:40001 0000000000000000000000000000000000000001 cert=x "
           "iat-mode=0\n";
  }

  std::uint16_t serve(TorScript script) {
    script.cookie = kStartCookie;
    servers_.push_back(std::make_unique<ScriptedControlServer>(qv::testing::tor_like(script)));
    return servers_.back()->port();
  }

  detail::TorStartSetup setup() {
    return {.program_dir = t_ / "prog",
            .system_tor = t_ / "none",
            .plugin_dir = t_ / "plugins",
            .start_bring_up = [this](app::BlockingPool& pool, Path dir, std::chrono::seconds limit,
                                     std::stop_token stop, tor::TorExit tor) {
              {
                std::lock_guard l(mutex_);
                limits_.push_back(limit);
                ports_seen_.push_back(socks_port.load());
              }
              return pool.spawn(
                  [this, dir = std::move(dir), stop = std::move(stop), tor = std::move(tor)] {
                    if (during_bring_up_) during_bring_up_();
                    return detail::bring_up_tor(
                        dir, control_limit_, bootstrap_limit_, kStartFast,
                        [](auto out) { return platform::try_random_bytes(out); }, stop, tor);
                  });
            }};
  }

  std::expected<nlohmann::json, std::string> start(std::string_view path) {
    return detail::start_tor(state_, sink_, pool_, path, setup());
  }
  std::expected<nlohmann::json, std::string> start() { return start(tor_path().string()); }

  bool tor_held() { return state_.tor_cell.lock()->has_value(); }
  bool ready() { return is_tor_ready(state_).value() == true; }

  TempDir t_;
  ScopedEnv local_, roaming_, plan_env_, cookie_env_;
  std::vector<std::unique_ptr<ScriptedControlServer>> servers_;
  app::AppState state_;
  RecordingSink sink_;
  app::BlockingPool pool_;
  std::mutex mutex_;
  std::vector<std::chrono::seconds> limits_;
  std::vector<std::uint16_t> ports_seen_;
  std::function<void()> during_bring_up_;
  std::chrono::milliseconds control_limit_ = 3000ms;
  std::chrono::milliseconds bootstrap_limit_ = 300ms;
};

bool alive(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }
std::uint32_t pid_of(const std::string& launch) {
  return static_cast<std::uint32_t>(std::stoul(launch));
}

TEST_F(TorStartFixture, FallsBackFromTheRememberedTransportAndRemembersTheOneThatWorked) {
  install_plugins();
  std::filesystem::create_directories(kip().parent_path());
  std::ofstream(kip()) << "snowflake";
  // Snowflake connects but never bootstraps; direct tor dies at once; the
  // built-in obfs4 bridges work.
  plan({"port=" + std::to_string(serve({.bootstrap_replies = {kStuckBootstrap}})), "exit",
        "port=" + std::to_string(serve({}))});
  socks_port.store(4444);  // a stale value from before

  const auto r = start();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(sink_.logs(),
            (std::vector<std::string>{
                "tor bağlanıyor: " + kSnowflake + " ...",
                kSnowflake + " olmadı: tor bootstrap tamamlanamadı: bootstrap zaman aşımı; son: "
                             "status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=10 TAG=conn_done "
                             "SUMMARY=\"Connected to a relay\" OK",
                "tor bağlanıyor: " + kDirect + " ...",
                kDirect + " olmadı: tor açılırken kapandı",
                "tor bağlanıyor: " + kObfs4 + " ...",
                "tor hazır ✓ (" + kObfs4 + ")",
            }));
  EXPECT_EQ(limits_, (std::vector<std::chrono::seconds>{120s, 75s, 90s}));
  // No port was known during any attempt, the stale one from before
  // included, and each failed tor was gone before the next started.
  EXPECT_EQ(ports_seen_, (std::vector<std::uint16_t>{0, 0, 0}));
  const auto l = launches();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].substr(l[0].find(' ')), " alive=0 bridges=2");  // two snowflake lines
  EXPECT_EQ(l[1].substr(l[1].find(' ')), " alive=0 bridges=0");
  EXPECT_EQ(l[2].substr(l[2].find(' ')), " alive=0 bridges=7");  // seven obfs4 lines
  EXPECT_FALSE(alive(pid_of(l[0])));
  EXPECT_TRUE(alive(pid_of(l[2])));

  EXPECT_EQ(socks_port.load(), 9150);
  EXPECT_EQ(slurp(kip()), "obfs4");
  EXPECT_TRUE(ready());
}

TEST_F(TorStartFixture, EveryWayFailedLeavesNoTorAndNoPort) {
  // No plugins here: only direct tor can be tried, and it fails.
  plan({"exit"});
  socks_port.store(4444);
  const auto r = start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "Tor'a hiçbir yoldan bağlanılamadı (doğrudan, gömülü köprüler, Snowflake) — son: tor "
            "açılırken kapandı. Ağ her şeyi engelliyorsa Ayarlar'a kendi köprü satırını gir.");
  EXPECT_EQ(sink_.logs(), (std::vector<std::string>{
                              "tor bağlanıyor: " + kDirect + " ...",
                              kDirect + " olmadı: tor açılırken kapandı",
                              kObfs4 + " atlandı: bu paket lyrebird taşımıyor",
                              kSnowflake + " atlandı: bu paket lyrebird taşımıyor",
                          }));
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_EQ(socks_port.load(), 0);
  EXPECT_FALSE(tor_held());
  EXPECT_FALSE(ready());
  EXPECT_FALSE(std::filesystem::exists(kip()));
}

TEST_F(TorStartFixture, UserBridgesAloneAndWithoutAPluginNothingStarts) {
  write_user_bridges();
  const auto r = start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "köprü satırı kayıtlı ama lyrebird yok (Tor/PluggableTransports) — bu paket köprü "
            "taşımıyor; köprüleri sil ya da tam paketi kur");
  EXPECT_EQ(r.error().size(), 141u);
  EXPECT_TRUE(sink_.logs().empty());
  EXPECT_TRUE(launches().empty());

  // With a plugin the user's lines are tried alone, with the longest limit,
  // and their failure says that those lines were tried.
  install_plugins();
  plan({"port=" + std::to_string(serve({.bootstrap_replies = {kStuckBootstrap}}))});
  const auto r2 = start();
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().starts_with(
      "Kayıtlı köprü satırların denendi, Tor onlarla bağlanamadı — neden: tor bootstrap "
      "tamamlanamadı: bootstrap zaman aşımı; son: "))
      << r2.error();
  EXPECT_TRUE(r2.error().ends_with(
      ". Ayarlar'daki köprü satırlarını kontrol et ya da sil; silersen doğrudan bağlantı ve "
      "gömülü köprüler denenir."))
      << r2.error();
  const auto logs = sink_.logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "tor bağlanıyor: " + kOwn + " ...");
  EXPECT_TRUE(logs[1].starts_with(kOwn + " olmadı: tor bootstrap tamamlanamadı: ")) << logs[1];
  EXPECT_EQ(limits_, (std::vector<std::chrono::seconds>{180s}));
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_EQ(launches()[0].substr(launches()[0].find(' ')), " alive=0 bridges=1");
  EXPECT_FALSE(tor_held());
}

TEST_F(TorStartFixture, ALaunchFailureEndsTheCommandAtOnce) {
  // A file where Tor's data folder must go.
  std::filesystem::create_directories(t_ / "local");
  std::ofstream(t_ / "local" / "qv-gui") << "";
  const auto r = start();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("tor başlatılamadı: ")) << r.error();
  EXPECT_EQ(sink_.logs(), (std::vector<std::string>{"tor bağlanıyor: " + kDirect + " ..."}));
  EXPECT_FALSE(tor_held());
  EXPECT_TRUE(limits_.empty());
}

TEST_F(TorStartFixture, PathErrorsStartNothing) {
  const auto r = start("relative/tor");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "tor yolu mutlak olmalı");
  EXPECT_TRUE(sink_.logs().empty());
  EXPECT_TRUE(launches().empty());
}

TEST_F(TorStartFixture, ReadinessFollowsTheHeldTorAndItsPort) {
  plan({"port=" + std::to_string(serve({}))});
  EXPECT_FALSE(ready());  // nothing started
  std::optional<bool> ready_during;
  during_bring_up_ = [&] { ready_during = ready(); };
  ASSERT_TRUE(start().has_value());
  EXPECT_EQ(ready_during, false);  // tor held, port not yet known
  EXPECT_TRUE(ready());

  // A second start finds it held and launches nothing.
  const auto again = start();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, nullptr);
  EXPECT_EQ(sink_.logs().back(), "tor zaten çalışıyor ✓");
  ASSERT_EQ(launches().size(), 1u);

  // Ended from outside: noticed, dropped, port forgotten.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid_of(launches()[0])), SIGKILL), 0);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200 && ready(); ++i) std::this_thread::sleep_for(10ms);
    return !ready();
  }());
  EXPECT_FALSE(tor_held());
  EXPECT_EQ(socks_port.load(), 0);
}

TEST_F(TorStartFixture, ABringUpThatNeverAnsweredLeavesNoTorBehind) {
  plan({"silent", "port=" + std::to_string(serve({}))});
  auto s = setup();
  s.start_bring_up = [this](app::BlockingPool& pool, Path, std::chrono::seconds, std::stop_token,
                            tor::TorExit) {
    return pool.spawn([this]() -> TorBringUp {
      // Once this tor is surely running, the job fails without an answer.
      for (int i = 0; i < 500 && launches().empty(); ++i) std::this_thread::sleep_for(10ms);
      throw std::runtime_error("çöktü");
    });
  };
  const auto r = detail::start_tor(state_, sink_, pool_, tor_path().string(), s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::string(app::kJobFailedPrefix) + "çöktü");
  EXPECT_FALSE(tor_held());
  EXPECT_FALSE(ready());
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_FALSE(alive(pid_of(launches()[0])));

  // So the next start really starts Tor instead of taking the dead attempt
  // for a running one.
  const auto next = start();
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(sink_.logs().back(), "tor hazır ✓ (" + kDirect + ")");
  EXPECT_EQ(launches().size(), 2u);
  EXPECT_TRUE(ready());
}

TEST_F(TorStartFixture, OverlappingStartsLaunchOneTor) {
  plan({"port=" + std::to_string(serve({})), "port=" + std::to_string(serve({}))});
  std::promise<void> entered_p, go_p;
  auto go = go_p.get_future().share();
  std::atomic<bool> first{true};
  during_bring_up_ = [&] {
    if (first.exchange(false)) {
      entered_p.set_value();
      go.wait();
    }
  };
  auto a = std::async(std::launch::async, [&] { return start(); });
  entered_p.get_future().wait();  // the first start is waiting for bootstrap
  auto b = std::async(std::launch::async, [&] { return start(); });
  // Give the second start time to do whatever it would do on its own.
  EXPECT_EQ(b.wait_for(300ms), std::future_status::timeout);
  go_p.set_value();
  const auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra.has_value()) << ra.error();
  ASSERT_TRUE(rb.has_value()) << rb.error();
  const auto l = launches();
  ASSERT_EQ(l.size(), 1u) << "two tors on one data folder";
  EXPECT_TRUE(alive(pid_of(l[0])));
  EXPECT_EQ(sink_.logs(),
            (std::vector<std::string>{"tor bağlanıyor: " + kDirect + " ...",
                                      "tor hazır ✓ (" + kDirect + ")", "tor zaten çalışıyor ✓"}));
  EXPECT_TRUE(ready());
}

// A tor that refuses its options (a saved bridge line it cannot parse)
// exits at once: the start says so with tor's own words as soon as it has
// ended, instead of waiting the whole control-port limit for a port that
// never comes, and the advice points at the saved lines.
TEST_F(TorStartFixture, ATorThatExitsAtOnceFailsTheStartAtOnceWithItsReason) {
  control_limit_ = 30000ms;  // what a start that missed the end would wait
  install_plugins();
  write_user_bridges();
  plan(
      {"exit Dec 16 01:16:00.561 [notice] Tor 0.4.9 running on Linux.\\n"
       "Dec 16 01:16:00.562 [warn] Error parsing Bridge address 'merhaba'\\n"
       "Dec 16 01:16:00.562 [warn] Failed to parse/validate config: Bridge line did not "
       "parse. See logs for details.\\n"
       "Dec 16 01:16:00.562 [err] Reading config failed--see warnings above."});
  const auto began = std::chrono::steady_clock::now();
  const auto r = start();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "Kayıtlı köprü satırların denendi, Tor onlarla bağlanamadı — neden: tor açılırken "
            "kapandı: Error parsing Bridge address 'merhaba'. Ayarlar'daki köprü satırlarını "
            "kontrol et ya da sil; silersen doğrudan bağlantı ve gömülü köprüler denenir.");
  EXPECT_EQ(sink_.logs(),
            (std::vector<std::string>{
                "tor bağlanıyor: " + kOwn + " ...",
                kOwn + " olmadı: tor açılırken kapandı: Error parsing Bridge address 'merhaba'"}));
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_FALSE(tor_held());
  EXPECT_EQ(socks_port.load(), 0);
}

// A call that comes while a start runs waits for it; when that start
// fails, the call answers with its failure at once instead of trying every
// way again. Asked again afterwards, a new start runs.
TEST_F(TorStartFixture, ACallWaitingBehindAFailingStartSharesItsFailure) {
  plan({"exit Dec 16 01:16:00.562 [err] Could not bind to 127.0.0.1: Address already in use",
        "port=" + std::to_string(serve({}))});
  std::atomic<bool> first{true};
  during_bring_up_ = [&] {
    // The first start's bring-up goes on only once the second call waits.
    if (first.exchange(false)) state_.tor_start_turns.wait_for_waiting(1);
  };
  auto a = std::async(std::launch::async, [&] { return start(); });
  auto b = std::async(std::launch::async, [&] { return start(); });
  const auto ra = a.get(), rb = b.get();
  ASSERT_FALSE(ra.has_value());
  ASSERT_FALSE(rb.has_value());
  const std::string failed =
      "Tor'a hiçbir yoldan bağlanılamadı (doğrudan, gömülü köprüler, Snowflake) — son: tor "
      "açılırken kapandı: Could not bind to 127.0.0.1: Address already in use. Ağ her şeyi "
      "engelliyorsa Ayarlar'a kendi köprü satırını gir.";
  EXPECT_EQ(ra.error(), failed);
  EXPECT_EQ(rb.error(), failed);
  EXPECT_EQ(launches().size(), 1u) << "the waiting call started Tor again";
  EXPECT_EQ(limits_.size(), 1u);

  // Asked again: a start of its own, which works this time.
  const auto again = start();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(launches().size(), 2u);
  EXPECT_TRUE(ready());
}

// A wipe while a start is held in its bring-up (its tor never gets ready:
// it writes no control port, or its bootstrap never ends) does not wait
// for the start: it stops it, ends its tor, and nothing brings Tor's folder
// or tor-kip back. A start afterwards works again.
TEST_F(TorStartFixture, AWipeStopsAStartHeldInItsBringUpAtOnce) {
  // Far longer than the wipe may take: a wipe that waited for the start
  // would wait this long.
  control_limit_ = 30000ms;
  bootstrap_limit_ = 30000ms;
  struct Case {
    const char* name;
    std::function<std::string()> step;
  };
  const Case cases[] = {
      {"no control port yet", [] { return std::string("silent"); }},
      {"bootstrap never done",
       [&] { return "port=" + std::to_string(serve({.bootstrap_replies = {kStuckBootstrap}})); }},
  };
  custody::testing::FakeKeyStore keyring, file;
  const platform::KeyStores stores{keyring, file};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(t_ / "plan.log");
    plan({c.step()});
    std::filesystem::create_directories(kip().parent_path());
    std::ofstream(kip()) << "direct";
    auto starting = std::async(std::launch::async, [&] { return start(); });
    ASSERT_TRUE([&] {
      for (int i = 0; i < 500 && (launches().empty() || !tor_held()); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      return !launches().empty() && tor_held();
    }());
    std::this_thread::sleep_for(200ms);  // well into the bring-up
    const std::uint32_t pid = pid_of(launches()[0]);
    ASSERT_TRUE(alive(pid));

    custody::detail::WipeHooks hooks;
    hooks.key_stores = &stores;
    const auto began = std::chrono::steady_clock::now();
    const custody::WipeReport report = custody::detail::wipe_local_data(state_, hooks);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_TRUE(report.left_on_disk.empty());
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(tor_held());

    ASSERT_EQ(starting.wait_for(10s), std::future_status::ready);
    const auto r = starting.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kTorStartStopped);
    // Nothing came back: no second launch, no folder, no remembered
    // transport, no port.
    EXPECT_EQ(launches().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(data_dir()));
    EXPECT_FALSE(std::filesystem::exists(kip()));
    EXPECT_FALSE(std::filesystem::exists(kip().parent_path()));
    EXPECT_EQ(socks_port.load(), 0);
    EXPECT_FALSE(ready());
  }

  // The wipe is over: the next start brings Tor up as ever.
  control_limit_ = 3000ms;
  std::filesystem::remove(t_ / "plan.log");
  plan({"port=" + std::to_string(serve({}))});
  const auto after = start();
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_TRUE(ready());
}

// A tor whose process check fails cannot be told to run: it counts as
// ended, is dropped (and really ended) and its port forgotten.
TEST_F(TorStartFixture, AProcessCheckThatFailsCountsAsEnded) {
  const auto pidfds = [] {
    std::set<int> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(e.path(), ec);
      if (!ec && target.string() == "anon_inode:[pidfd]") {
        fds.insert(std::stoi(e.path().filename().string()));
      }
    }
    return fds;
  };
  const std::set<int> before = pidfds();
  auto child = platform::ChildProcess::spawn("/bin/sleep", {"600"});
  ASSERT_TRUE(child.has_value()) << child.error();
  const auto pid = child->id();
  int fd = -1;
  for (int f : pidfds()) {
    if (!before.contains(f)) fd = f;
  }
  ASSERT_GE(fd, 0);
  state_.tor_cell.lock()->emplace(std::move(*child), tor::TorLaunch{});
  socks_port.store(9150);
  ASSERT_TRUE(ready());

  // The child's descriptor now names a pipe nobody reads: asking it fails
  // (the system reports an error), while the child itself runs on.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  ASSERT_GE(::dup3(p[1], fd, O_CLOEXEC), 0);
  ::close(p[1]);
  ASSERT_TRUE(alive(pid));

  EXPECT_FALSE(ready());
  EXPECT_FALSE(tor_held());
  EXPECT_EQ(socks_port.load(), 0);
  EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace qv::relay
