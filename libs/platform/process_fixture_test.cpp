/*
 * Tests ChildProcess by starting the helper program named by QV_TEST_CHILD in its report, sleep
 * and exit modes and checking what the child saw or how it ended. In report mode the child writes
 * its arguments and open descriptors to a file, which the tests poll for with wait_for_file and
 * read back with slurp. The drop tests open their own pidfd on the child, so they can still watch
 * it after the ChildProcess is gone.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/fixtures/temp_dir.hpp"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;
using qv::testing::TempDir;

const Path kChild = QV_TEST_CHILD;

// A missing or unreadable file reads as an empty string, which wait_for_file treats as "not
// written yet".
std::string slurp(const Path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until `file` exists and is not empty, at most a few seconds.
bool wait_for_file(const Path& file) {
  // 500 tries of 10 ms each give about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (!slurp(file).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A pidfd becomes readable once its process has ended, so poll answering 1 means ended; a 0 ms
// limit makes this a check that does not wait.
bool ended_within(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

TEST(ChildProcess, ArgumentsArriveUnsplitAndOnlyNullStreamsAreInherited) {
  TempDir t;
  // Descriptors a careless spawn would pass on: a file and a socket opened
  // without close-on-exec.
  const int leaky_file = ::open("/dev/zero", O_RDONLY);
  // Both must be 3 or higher, above the three standard streams, so that a leak shows up as an
  // extra fd line.
  const int leaky_sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaky_file, 3);
  ASSERT_GE(leaky_sock, 3);

  const Path report = t / "report";
  // An empty argument, shell metacharacters, quotes and backslashes would each come out changed if
  // anything re-split or interpreted the arguments.
  const std::vector<std::string> args = {"report", report.string(), "two words",
                                         "",       "$HOME;`id`",    "\"quoted\" \\ back"};
  // The leaky descriptors are open during the spawn and closed only afterwards.
  auto child = ChildProcess::spawn(kChild, args);
  ::close(leaky_file);
  ::close(leaky_sock);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(wait_for_file(report));
  child->kill_and_wait();

  // The child's argv[0] is kChild exactly as given, followed by each argument in order.
  std::string expected = "arg:" + kChild.string() + "\n";
  for (const auto& a : args) expected += "arg:" + a + "\n";
  expected += "fd:0 /dev/null\nfd:1 /dev/null\nfd:2 /dev/null\n";
  std::string got = slurp(report);
  // The fd lines come in directory order; sort them after the arguments.
  EXPECT_EQ(got.substr(0, got.find("fd:")), expected.substr(0, expected.find("fd:")));
  for (const char* line : {"fd:0 /dev/null\n", "fd:1 /dev/null\n", "fd:2 /dev/null\n"}) {
    EXPECT_NE(got.find(line), std::string::npos) << got;
  }
  // Equal line counts rule out any extra descriptor line; the helper skips the descriptor of its
  // own directory listing.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'),
            std::count(expected.begin(), expected.end(), '\n'))
      << got;
}

TEST(ChildProcess, InheritedOutputSharesOurStreams) {
  TempDir t;
  const Path report = t / "report";
  // With inherit_output, standard input is still the null device, while standard error points
  // where the test's own fd 2 does.
  auto child = ChildProcess::spawn(kChild, {"report", report.string()}, {.inherit_output = true});
  ASSERT_TRUE(child);
  ASSERT_TRUE(wait_for_file(report));
  char ours[512] = {0};
  ASSERT_GT(::readlink("/proc/self/fd/2", ours, sizeof ours - 1), 0);
  const std::string got = slurp(report);
  EXPECT_NE(got.find("fd:0 /dev/null\n"), std::string::npos) << got;
  EXPECT_NE(got.find(std::string("fd:2 ") + ours + "\n"), std::string::npos) << got;
}

TEST(ChildProcess, DropKillsARunningChildAndCollectsIt) {
  auto child = ChildProcess::spawn(kChild, {"sleep"});
  ASSERT_TRUE(child);
  const int watch = static_cast<int>(::syscall(SYS_pidfd_open, child->id(), 0));
  ASSERT_GE(watch, 0);
  EXPECT_FALSE(child->has_exited());
  EXPECT_FALSE(ended_within(watch, 100ms));
  {
    // The move leaves id 0 in the source, and leaving the scope drops `gone`, which kills and
    // collects the child.
    ChildProcess gone = std::move(*child);
    EXPECT_EQ(child->id(), 0u);
  }
  EXPECT_TRUE(ended_within(watch, 0ms));  // ended before the drop returned
  // Collected too: waiting on it finds nothing left to collect.
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PIDFD, static_cast<id_t>(watch), &info, WEXITED | WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ::close(watch);
}

TEST(ChildProcess, DroppingAChildThatAlreadyEndedReturnsAtOnce) {
  auto child = ChildProcess::spawn(kChild, {"exit", "7"});
  ASSERT_TRUE(child);
  // Polls for up to five seconds until the "exit 7" child has ended.
  for (int i = 0; i < 500 && !child->has_exited(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(child->has_exited());
  const auto t0 = std::chrono::steady_clock::now();
  child->kill_and_wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  child->kill_and_wait();  // a second call does nothing
  EXPECT_TRUE(child->has_exited());
}

TEST(ChildProcess, StartFailuresCarryTheSystemsText) {
  TempDir t;
  auto missing = ChildProcess::spawn(t / "no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  // The temporary stream writes and closes at the end of this statement, and the file gets no
  // execute permission.
  std::ofstream(t / "not-executable") << "#!/bin/sh\nexit 0\n";
  auto denied = ChildProcess::spawn(t / "not-executable", {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Permission denied");
}

TEST(ChildProcess, OwnProcessId) {
  EXPECT_EQ(current_process_id(), static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
}  // namespace qv::platform
