// The real tor, inside this test binary's private network namespace
// (loopback only; see tests/fixtures/netns_main.cpp): nothing it does can
// leave the machine, and bootstrap can never complete.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/tcp.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tor/control.hpp"
#include "tor/launch.hpp"
#include "tor/transport.hpp"

namespace qv::tor {
namespace {

using namespace std::chrono_literals;
using qv::testing::TempDir;

std::string slurp(const Path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Path tor_program() {
  const auto found = find_tor_program(platform::program_dir().value_or("/nonexistent"));
  return found.value_or("/usr/bin/tor");
}

int open_pidfd(std::uint32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// True when the process behind `pidfd` ends within `limit`.
bool ended_within(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// The children of `pid` as (pid, name) pairs, read from /proc.
std::vector<std::pair<std::uint32_t, std::string>> children_of(std::uint32_t pid) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(e.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    std::uint32_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) {
      out.emplace_back(static_cast<std::uint32_t>(std::stoul(name)),
                       stat.substr(open + 1, close - open - 1));
    }
  }
  return out;
}

TEST(RealTor, ControlPortSafecookieSocksPortAndBootstrapTimeout) {
  TempDir t;
  const Path data = t / "qv-gui" / "tor";
  auto tor = launch_tor({.tor_exe = tor_program(), .data_dir = data});
  ASSERT_TRUE(tor) << tor.error();

  auto control = open_tor_control(data, 20s);
  ASSERT_TRUE(control) << control.error();
  const std::string port_file = slurp(data / "control_port");
  EXPECT_TRUE(port_file.starts_with("PORT=127.0.0.1:") && port_file.ends_with("\n")) << port_file;
  EXPECT_TRUE(detail::parse_control_port_file(port_file).has_value()) << port_file;
  struct stat st {};
  ASSERT_EQ(::stat((data / "control_auth_cookie").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto socks = query_socks_port(*control);
  ASSERT_TRUE(socks) << socks.error();
  EXPECT_NE(*socks, 0);
  EXPECT_TRUE(platform::TcpStream::connect_loopback(*socks)) << "SOCKS port " << *socks;

  const auto unknown = control_command(*control, "GETINFO no/such/key");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->code, 552);

  // Offline, bootstrap stays at its start; a short limit must end the wait.
  const auto t0 = std::chrono::steady_clock::now();
  const auto boot = wait_bootstrap(*control, 1s);
  ASSERT_FALSE(boot);
  EXPECT_TRUE(
      boot.error().starts_with("bootstrap zaman aşımı; son: status/bootstrap-phase=NOTICE "
                               "BOOTSTRAP PROGRESS=0 TAG=starting"))
      << boot.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // Whoever does not hold the right cookie is caught by the real tor's
  // challenge too: with a wrong cookie on our side, its SERVERHASH fails.
  control = std::unexpected("");
  std::ofstream(data / "control_auth_cookie", std::ios::binary | std::ios::trunc)
      << std::string(32, '\x01');
  const auto fooled = open_tor_control(data, 10s);
  ASSERT_FALSE(fooled);
  EXPECT_EQ(fooled.error(), "kontrol portundaki taraf cookie'yi BİLMİYOR — sahte tor?");

  const int w = open_pidfd(tor->id());
  ASSERT_GE(w, 0);
  tor = std::unexpected("");
  EXPECT_TRUE(ended_within(w, 0ms));
  ::close(w);
}

TEST(RealTor, PackagedTransportsStartThroughAPathWithABlankAndEndWithTor) {
  TempDir t;
  const Path data = t / "tor";
  auto plugins = find_transport_plugins(tor_program());
  ASSERT_TRUE(plugins.obfs4proxy) << "obfs4proxy is installed by scripts/bootstrap";
  ASSERT_TRUE(plugins.snowflake_client) << "snowflake-client is installed by scripts/bootstrap";
  // The plugin reached through a folder whose name holds a blank: tor would
  // cut the path there, so the launch must hand it a path without one.
  std::filesystem::create_directories(t / "Pluggable Transports");
  std::filesystem::create_symlink(*plugins.obfs4proxy, t / "Pluggable Transports" / "obfs4proxy");
  plugins.obfs4proxy = t / "Pluggable Transports" / "obfs4proxy";

  // Placeholder bridges on this machine, where nothing listens.
  auto tor = launch_tor(
      {.tor_exe = tor_program(),
       .data_dir = data,
       .bridge_lines =
           {"OBFS4 127.0.0.1:9 0000000000000000000000000000000000000001 "
            "cert=PLACEHOLDER0AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA "
            "iat-mode=0",
            "snowflake 127.0.0.3:80 00000000000000000000000000000000000000F1 "
            "fingerprint=00000000000000000000000000000000000000F1 url=https://broker.invalid/ "
            "fronts=a.invalid,b.invalid ice=stun:s.invalid:3478"},
       .plugins = plugins});
  ASSERT_TRUE(tor) << tor.error();

  std::vector<std::pair<std::uint32_t, std::string>> kids;
  const auto has = [&](std::string_view name) {
    return std::any_of(kids.begin(), kids.end(), [&](const auto& k) { return k.second == name; });
  };
  for (int i = 0; i < 100 && !(has("obfs4proxy") && has("snowflake-clien")); ++i) {
    std::this_thread::sleep_for(100ms);
    kids = children_of(tor->id());
  }
  ASSERT_TRUE(has("obfs4proxy"));
  ASSERT_TRUE(has("snowflake-clien"));  // the kernel keeps 15 characters of a name

  // The transport came up: tor connects through it (the bridge itself is
  // unreachable, so it goes no further).
  auto control = open_tor_control(data, 20s);
  ASSERT_TRUE(control) << control.error();
  std::string phase;
  for (int i = 0; i < 100 && phase.find("TAG=conn") == std::string::npos; ++i) {
    const auto r = control_command(*control, "GETINFO status/bootstrap-phase");
    ASSERT_TRUE(r) << r.error();
    phase = detail::join_reply(*r);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(phase.find("TAG=conn"), std::string::npos) << phase;
  control = std::unexpected("");

  std::vector<int> watches;
  for (const auto& k : kids) watches.push_back(open_pidfd(k.first));
  tor = std::unexpected("");  // killing tor ends its plugins
  for (std::size_t i = 0; i < watches.size(); ++i) {
    // A plugin already gone has no process descriptor left to open.
    if (watches[i] >= 0) {
      EXPECT_TRUE(ended_within(watches[i], 10s)) << kids[i].second;
      ::close(watches[i]);
    }
  }
}

TEST(RealTor, EndsWithItsOwnerAndFreesTheDataFolder) {
  // Orphans come to us, so the test can collect the tor it leaves behind.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir t;
  const Path data = t / "tor";
  const Path pid_file = t / "tor.pid";
  auto owner = platform::ChildProcess::spawn(QV_TOR_OWNER, {data.string(), pid_file.string()});
  ASSERT_TRUE(owner) << owner.error();
  for (int i = 0; i < 200 && !std::filesystem::exists(pid_file); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  const auto tor_pid = static_cast<std::uint32_t>(std::stoul(slurp(pid_file)));
  const int w = open_pidfd(tor_pid);
  ASSERT_GE(w, 0);
  ASSERT_TRUE(open_tor_control(data, 20s));  // it runs and holds the folder

  owner->kill_and_wait();  // the program dies without dropping its TorProcess
  // Tor looks for its owner every 15 seconds.
  EXPECT_TRUE(ended_within(w, 25s)) << "tor outlived its owner";
  siginfo_t info{};
  ::waitid(P_PIDFD, static_cast<id_t>(w), &info, WEXITED | WNOHANG);
  ::close(w);

  // The folder's lock went with it: the next start works.
  auto next = launch_tor({.tor_exe = tor_program(), .data_dir = data});
  ASSERT_TRUE(next) << next.error();
  auto control = open_tor_control(data, 20s);
  ASSERT_TRUE(control) << control.error();
  EXPECT_TRUE(query_socks_port(*control));
}

TEST(RealTor, AcceptsEveryBuiltInBridgeLine) {
  // Tor checks each Bridge line when it reads its options: the address, the
  // fingerprint and every key=value argument. The built-in lines go through
  // the very argument vector a start would use, with the packaged plugins.
  const auto plugins = find_transport_plugins(tor_program());
  ASSERT_TRUE(plugins.obfs4proxy && plugins.snowflake_client)
      << "obfs4proxy and snowflake-client are installed by scripts/bootstrap";
  for (const auto transport : {TorTransport::Obfs4, TorTransport::Snowflake}) {
    SCOPED_TRACE(transport_word(transport));
    TempDir t;
    const auto lines = builtin_bridge_lines(transport);
    ASSERT_FALSE(lines.empty());
    auto args = tor_arguments({.tor_exe = tor_program(),
                               .data_dir = t / "tor",
                               .bridge_lines = lines,
                               .plugins = plugins,
                               .verbose_log = true},
                              platform::current_process_id());
    ASSERT_TRUE(args) << args.error();
    ASSERT_TRUE(platform::create_private_dirs(t / "tor"));
    args->push_back("--verify-config");

    const std::string out = (t / "out").string();
    std::vector<std::string> argv_text = {tor_program().string()};
    argv_text.insert(argv_text.end(), args->begin(), args->end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string said = slurp(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_NE(said.find("Configuration was valid"), std::string::npos) << said;
    EXPECT_EQ(said.find("Bridge line did not parse"), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace qv::tor
