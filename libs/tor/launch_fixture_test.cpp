// launch_tor against a fake tor program that reports how it was started.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/fixtures/control_server.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tor/control.hpp"
#include "tor/launch.hpp"

namespace qv::tor {
namespace {

using namespace std::chrono_literals;
using qv::testing::ScopedEnv;
using qv::testing::TempDir;

const Path kFakeTor = QV_FAKE_TOR;
// A bridge line that passes validation, so the "bridges without a plugin" case fails only for want
// of a plugin.
const std::string kObfs4 =
    "obfs4 127.0.0.1:40001 0000000000000000000000000000000000000001 cert=x iat-mode=0";

// Reads the whole file as bytes; a file that cannot be opened yields empty text.
std::string slurp(const Path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fake tor's report, once it has written it.
std::string report_of(const Path& data_dir) {
  // Polls every 10 ms up to 500 times, about five seconds; empty text means no report appeared,
  // which callers assert against.
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(data_dir / "fake_tor_report"))
      return slurp(data_dir / "fake_tor_report");
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

// Every report line starting with prefix, in report order, with the prefix removed; used for the
// "arg:" and "fd:" entries.
std::vector<std::string> lines_with(const std::string& report, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

// pidfd_open on tor's pid gives a descriptor that becomes readable once the process ends, or -1 on
// failure.
int watch(const TorProcess& p) { return static_cast<int>(::syscall(SYS_pidfd_open, p.id(), 0)); }
bool ended_within(int pidfd, std::chrono::milliseconds limit) {
  // poll returns 1 only when the descriptor is readable, meaning the process ended within limit; a
  // zero limit checks without waiting.
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

TEST(LaunchTor, ExactArgumentsFreshFilesAndNothingInherited) {
  TempDir t;
  const Path data = t / "tor";
  std::filesystem::create_directories(data);
  // Left over from an earlier run: a stale port must never be read.
  std::ofstream(data / "control_port") << "PORT=127.0.0.1:1\n";
  std::ofstream(data / "control_auth_cookie") << "old";
  std::ofstream(data / "torrc.none") << "SocksPort 1\n";  // must be emptied
  // An earlier tor's last words must not pass for this one's.
  std::ofstream(data / "tor-output") << "[err] eski\n";

  // A descriptor this process holds without close-on-exec; the fd list below shows it did not
  // reach the fake tor.
  const int leaky = ::open("/dev/zero", O_RDONLY);  // without close-on-exec
  // The default record has ports 0 and no bridges, which is why want holds "auto" twice and no
  // bridge arguments.
  auto tor = launch_tor({.tor_exe = kFakeTor, .data_dir = data});
  ::close(leaky);
  ASSERT_TRUE(tor) << tor.error();
  const std::string report = report_of(data);
  ASSERT_FALSE(report.empty());

  // The fake tor reports whether control_port and the cookie existed when it started; 0 shows
  // launch_tor deleted them.
  EXPECT_NE(report.find("stale_control_port=0\n"), std::string::npos) << report;
  EXPECT_NE(report.find("stale_cookie=0\n"), std::string::npos) << report;
  EXPECT_EQ(slurp(data / "torrc.none"), "");

  const std::string d = data.string();
  // The report includes argv[0], so want starts with the program path, unlike tor_arguments'
  // vector.
  const std::vector<std::string> want = {kFakeTor.string(),
                                         "-f",
                                         d + "/torrc.none",
                                         "--defaults-torrc",
                                         d + "/torrc.none",
                                         "--ignore-missing-torrc",
                                         "--SocksPort",
                                         "auto",
                                         "--ControlPort",
                                         "auto",
                                         "--ControlPortWriteToFile",
                                         d + "/control_port",
                                         "--CookieAuthentication",
                                         "1",
                                         "--ClientOnly",
                                         "1",
                                         "--DataDirectory",
                                         d,
                                         "--Log",
                                         "err stdout",
                                         "--__OwningControllerProcess",
                                         std::to_string(::getpid())};
  EXPECT_EQ(lines_with(report, "arg:"), want);

  // Sorted so the check does not depend on report order; exactly three entries shows the leaky
  // descriptor was not inherited.
  auto fds = lines_with(report, "fd:");
  std::sort(fds.begin(), fds.end());
  // Its output goes to a file of its own folder, for the reason it gives
  // when it ends.
  EXPECT_EQ(fds, (std::vector<std::string>{"0 /dev/null", "1 " + d + "/tor-output",
                                           "2 " + d + "/tor-output"}));
  // Empty output shows the earlier "[err] eski" line was removed rather than kept.
  EXPECT_EQ(slurp(data / "tor-output"), "");
  struct stat st {};
  ASSERT_EQ(::stat((data / "tor-output").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tor->launch().data_dir, data);
}

TEST(LaunchTor, DataFolderIsCreatedOwnerOnlyWithItsParents) {
  TempDir t;
  const Path data = t / "local" / "qv-gui" / "tor";
  ScopedEnv mode("QV_FAKE_TOR_MODE", "exit");
  auto tor = launch_tor({.tor_exe = kFakeTor, .data_dir = data});
  ASSERT_TRUE(tor) << tor.error();
  // Every level created, not only the leaf, must be owner-only.
  for (const Path& p : {t / "local", t / "local" / "qv-gui", data}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

TEST(LaunchTor, BridgesWithPluginsReachTheArguments) {
  TempDir t;
  const Path data = t / "tor";
  // A plugin installed under a path with a blank, as on many systems.
  std::filesystem::create_directories(t / "Program Files");
  std::ofstream(t / "Program Files" / "obfs4proxy") << "";
  // The upper-case transport and the blanks around the line check the normalisation, and the blank
  // in "Program Files" forces the pt-links route.
  auto tor = launch_tor({.tor_exe = kFakeTor,
                         .data_dir = data,
                         .bridge_lines = {"  OBFS4 127.0.0.1:40001 X cert=y iat-mode=0 "},
                         .plugins = {.obfs4proxy = t / "Program Files" / "obfs4proxy"}});
  ASSERT_TRUE(tor) << tor.error();
  const auto args = lines_with(report_of(data), "arg:");
  // The last six arguments are the bridge part: the UseBridges pair, one plugin pair and one
  // Bridge pair.
  const std::vector<std::string> tail(args.end() - 6, args.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"--UseBridges", "1", "--ClientTransportPlugin",
                                      "obfs4 exec " + (data / "pt-links" / "obfs4proxy").string(),
                                      "--Bridge", "obfs4 127.0.0.1:40001 X cert=y iat-mode=0"}));
  // The link points at the absolute original path, which still holds the blank.
  EXPECT_EQ(std::filesystem::read_symlink(data / "pt-links" / "obfs4proxy"),
            t / "Program Files" / "obfs4proxy");
  // The record keeps what the caller gave.
  EXPECT_EQ(tor->launch().plugins.obfs4proxy, t / "Program Files" / "obfs4proxy");
}

TEST(LaunchTor, RefusalsStartNothing) {
  TempDir t;
  std::ofstream(t / "file") << "x";
  struct Case {
    const char* name;
    TorLaunch launch;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"bad bridge line",
                   {.tor_exe = kFakeTor, .data_dir = t / "a", .bridge_lines = {"obfs4"}},
                   "1. köprü satırında adres yok"});
  cases.push_back({"bridges without a plugin",
                   {.tor_exe = kFakeTor, .data_dir = t / "b", .bridge_lines = {kObfs4}},
                   "köprü satırı var ama lyrebird yok (Tor/PluggableTransports)"});
  cases.push_back({"data folder where a file is",
                   {.tor_exe = kFakeTor, .data_dir = t / "file"},
                   "Not a directory"});
  cases.push_back({"no data folder named",
                   {.tor_exe = kFakeTor, .data_dir = {}},
                   "Tor veri klasörü belirlenemedi"});
  cases.push_back({"no tor program",
                   {.tor_exe = t / "no-tor", .data_dir = t / "c"},
                   "No such file or directory"});
  // A missing report proves tor never ran, including for "no tor program", whose folder is created
  // before the spawn fails.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Path data = c.launch.data_dir;
    const auto r = launch_tor(std::move(c.launch));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    // The case with no data folder has no folder to look in.
    if (!data.empty()) {
      EXPECT_FALSE(std::filesystem::exists(data / "fake_tor_report"));
    }
  }
}

TEST(LaunchTor, DataFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir t;
  const Path data = t / "tor";
  std::filesystem::create_directories(data);
  // The folder is given away while running as root, so ownership and not permissions must cause
  // the refusal.
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  // Another local user owning the folder could plant a control_port and a
  // cookie of their own; tor must not start there.
  std::ofstream(data / "control_port") << "PORT=127.0.0.1:1\n";
  const auto r = launch_tor({.tor_exe = kFakeTor, .data_dir = data});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), data.string() + " başka bir kullanıcıya ait");
  EXPECT_FALSE(std::filesystem::exists(data / "fake_tor_report"));
  // control_port surviving shows the ownership check runs before the stale files are deleted.
  EXPECT_TRUE(std::filesystem::exists(data / "control_port"));  // nothing touched
}

TEST(LaunchTor, DataFolderWithWideRightsIsNarrowed) {
  TempDir t;
  const Path data = t / "tor";
  std::filesystem::create_directories(data);
  ::chmod(data.c_str(), 0777);
  ScopedEnv mode("QV_FAKE_TOR_MODE", "exit");
  // Wide rights are narrowed to 0700 instead of refused.
  ASSERT_TRUE(launch_tor({.tor_exe = kFakeTor, .data_dir = data}));
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(TorProcessDrop, KillsARunningTorAndWaits) {
  TempDir t;
  auto tor = launch_tor({.tor_exe = kFakeTor, .data_dir = t / "tor"});
  ASSERT_TRUE(tor);
  // Waiting for the report makes sure the fake tor is running before it is dropped.
  ASSERT_FALSE(report_of(t / "tor").empty());
  const int w = watch(*tor);
  ASSERT_GE(w, 0);
  EXPECT_FALSE(tor->has_exited());
  // Assigning an error destroys the held TorProcess, which kills tor and waits, so a zero-wait
  // check right after already sees the end.
  tor = std::unexpected("");  // dropped
  EXPECT_TRUE(ended_within(w, 0ms));
  ::close(w);
}

TEST(TorProcessDrop, AnExitedTorReturnsAtOnce) {
  TempDir t;
  ScopedEnv mode("QV_FAKE_TOR_MODE", "exit");
  auto tor = launch_tor({.tor_exe = kFakeTor, .data_dir = t / "tor"});
  ASSERT_TRUE(tor);
  // Up to about five seconds for the exit, so the drop below meets an already ended child.
  for (int i = 0; i < 500 && !tor->has_exited(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(tor->has_exited());
  const auto t0 = std::chrono::steady_clock::now();
  tor = std::unexpected("");
  // Dropping an ended tor must be quick; 500 ms leaves room for scheduling but not for a
  // kill-and-wait timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

TEST(LaunchTor, VerboseLogKeepsTorsOutput) {
  TempDir t;
  auto tor = launch_tor({.tor_exe = kFakeTor, .data_dir = t / "tor", .verbose_log = true});
  ASSERT_TRUE(tor);
  const std::string report = report_of(t / "tor");
  const auto args = lines_with(report, "arg:");
  // Index 19 is the value after "--Log": argv[0] at 0 and "--Log" at 18, as in want of the first
  // test.
  EXPECT_EQ(args[19], "notice stdout");
  char ours[512] = {0};
  // The fake tor's standard output must be the very file this test process writes to, compared
  // through /proc link targets; standard input stays on the null device.
  ASSERT_GT(::readlink("/proc/self/fd/1", ours, sizeof ours - 1), 0);
  EXPECT_NE(report.find(std::string("fd:1 ") + ours + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("fd:0 /dev/null\n"), std::string::npos) << report;
}

// Launch, then the control steps against the port and cookie the (fake) tor
// wrote: the whole bring-up path short of a real tor.
TEST(LaunchTor, BringUpThroughTheFilesTorWrites) {
  TempDir t;
  const crypto::Bytes cookie(32, 0x42);
  qv::testing::ScriptedControlServer server(qv::testing::tor_like({.cookie = cookie}));
  const std::string port_text = "PORT=127.0.0.1:" + std::to_string(server.port()) + "\n";
  // The fake tor is told through the environment to write this server's port into control_port and
  // this cookie into the data folder.
  ScopedEnv p("QV_FAKE_TOR_CONTROL_PORT", port_text.c_str());
  ScopedEnv c("QV_FAKE_TOR_COOKIE_HEX", crypto::to_hex(cookie).c_str());

  const Path data = t / "tor";
  // A leftover port file from a dead tor would point elsewhere.
  std::filesystem::create_directories(data);
  // A stale port 1 would make the connection fail if read, so success shows open_tor_control read
  // the file this launch produced.
  std::ofstream(data / "control_port") << "PORT=127.0.0.1:1\n";

  auto tor = launch_tor({.tor_exe = kFakeTor, .data_dir = data});
  ASSERT_TRUE(tor) << tor.error();
  auto control = open_tor_control(data, 10s);
  ASSERT_TRUE(control) << control.error();
  ASSERT_TRUE(wait_bootstrap(*control, 10s));
  EXPECT_EQ(query_socks_port(*control), 9150);
}

}  // namespace
}  // namespace qv::tor
