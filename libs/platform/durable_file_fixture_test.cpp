// Writers of one file racing each other: threads of this process, other
// processes, and processes killed in the middle of a write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/durable_file.hpp"
#include "tests/fixtures/temp_dir.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Two versions of a vault-sized file that differ in every byte, so a torn
// or truncated mixture cannot pass for either.
constexpr std::size_t kSize = 131228;
Bytes version(std::uint8_t seed) {
  Bytes b(kSize);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i % 97 * 2);
  return b;
}
const Bytes kA = version(1);
const Bytes kB = version(2);

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool is_a_or_b(const Bytes& b) { return b == kA || b == kB; }

// A write that stops halfway: its first call writes half of what it is
// given, tells `paused` so, and waits for a byte on `resume` before
// answering; later calls write normally. Pipes work the same between threads
// and between processes.
int g_paused[2] = {-1, -1};
int g_resume[2] = {-1, -1};
std::atomic<bool> g_pause_pending{false};

long pausing_write(int fd, const std::uint8_t* data, std::size_t size) {
  if (!g_pause_pending.exchange(false)) return ::write(fd, data, size);
  const long half = ::write(fd, data, size / 2);
  char c = 'p';
  (void)!::write(g_paused[1], &c, 1);
  (void)!::read(g_resume[0], &c, 1);
  return half;
}

const detail::DurableFileOps kPausing{pausing_write, detail::system_durable_file_ops().flush,
                                      detail::system_durable_file_ops().rename};

class HeldWriterTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(g_paused), 0);
    ASSERT_EQ(::pipe(g_resume), 0);
    g_pause_pending = true;
    target_ = temp_ / "keystore.bin";
    ASSERT_TRUE(write_file_atomic(target_, Bytes{'o', 'l', 'd'}));
  }
  void TearDown() override {
    for (int fd : {g_paused[0], g_paused[1], g_resume[0], g_resume[1]}) ::close(fd);
  }
  qv::testing::TempDir temp_;
  fs::path target_;
};

// While one writer is halfway through the temporary file, a second writer
// and a removal of the temporary file wait for it, whether the first writer
// is another thread or another process.
TEST_P(HeldWriterTest, OthersWaitForAWriteInProgress) {
  const bool in_child = GetParam();
  pid_t child = -1;
  std::thread first;
  std::atomic<bool> first_ok{false};
  if (in_child) {
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Without these the child's own copies would keep its wait for a
      // resume byte alive after a failed parent gave up.
      ::close(g_resume[1]);
      ::close(g_paused[0]);
      const bool ok = detail::write_file_atomic_using(kPausing, target_, kA).has_value();
      ::_exit(ok ? 0 : 1);
    }
  } else {
    first = std::thread(
        [&] { first_ok = detail::write_file_atomic_using(kPausing, target_, kA).has_value(); });
  }
  // No assertion may end the test until the first writer is resumed: it
  // would wait for ever, and the threads with it.
  char c;
  EXPECT_EQ(::read(g_paused[0], &c, 1), 1);  // halfway

  std::atomic<bool> second_done{false}, second_ok{false}, removal_done{false}, removed{false};
  std::thread second([&] {
    second_ok = write_file_atomic(target_, kB).has_value();
    second_done = true;
  });
  std::thread removal([&] {
    removed = remove_temp_file(target_);
    removal_done = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(second_done);
  EXPECT_FALSE(removal_done);
  EXPECT_EQ(read_all(temp_path_for(target_)), Bytes(kA.begin(), kA.begin() + kSize / 2));
  EXPECT_EQ(read_all(target_), (Bytes{'o', 'l', 'd'}));

  EXPECT_EQ(::write(g_resume[1], "r", 1), 1);
  second.join();
  removal.join();
  if (in_child) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  } else {
    first.join();
    EXPECT_TRUE(first_ok);
  }
  EXPECT_TRUE(second_ok);
  // Whichever of the two waiting calls ran first, the removal found no
  // temporary file: a finished write leaves none.
  EXPECT_FALSE(removed);
  EXPECT_EQ(read_all(target_), kB);
  EXPECT_FALSE(fs::exists(temp_path_for(target_)));
}

INSTANTIATE_TEST_SUITE_P(FirstWriter, HeldWriterTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InAChild" : "InAThread"; });

TEST(WriterRace, TwoThreadsLeaveOneWholeVersion) {
  qv::testing::TempDir temp;
  const fs::path target = temp / "keystore.bin";
  ASSERT_TRUE(write_file_atomic(target, kA));

  std::atomic<bool> writing{true};
  std::atomic<int> failures{0}, torn_reads{0};
  const auto writer = [&](const Bytes& content) {
    for (int i = 0; i < 40; ++i) {
      if (!write_file_atomic(target, content)) ++failures;
    }
  };
  std::thread reader([&] {
    while (writing) {
      if (!is_a_or_b(read_all(target))) ++torn_reads;
    }
  });
  std::thread a(writer, std::cref(kA));
  std::thread b(writer, std::cref(kB));
  a.join();
  b.join();
  writing = false;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn_reads, 0);
  EXPECT_TRUE(is_a_or_b(read_all(target)));
  EXPECT_FALSE(fs::exists(temp_path_for(target)));
}

// Keeps writing `content` until killed; a failed write ends the process
// with status 1.
pid_t start_writer(const fs::path& target, const Bytes& content) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) {
      if (!write_file_atomic(target, content)) ::_exit(1);
    }
  }
  return pid;
}

TEST(WriterRace, ProcessesKilledAtRandomMomentsLeaveOneWholeVersion) {
  qv::testing::TempDir temp;
  const fs::path target = temp / "keystore.bin";
  ASSERT_TRUE(write_file_atomic(target, kA));

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause_us(0, 15000);

  // Each round one of the two writers, picked at random, dies at a random
  // moment while the other goes on (through the temporary file the dead one
  // may have left); the dead one is then replaced.
  const Bytes* contents[2] = {&kA, &kB};
  pid_t writers[2] = {start_writer(target, kA), start_writer(target, kB)};
  ASSERT_GT(writers[0], 0);
  ASSERT_GT(writers[1], 0);
  const auto stop = [&](int i) {
    ::kill(writers[i], SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(writers[i], &status, 0), writers[i]);
    EXPECT_TRUE(WIFSIGNALED(status)) << "a writer failed a write";
  };
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    EXPECT_TRUE(is_a_or_b(read_all(target)));
    const int victim = static_cast<int>(rng() % 2);
    stop(victim);
    EXPECT_TRUE(is_a_or_b(read_all(target)));
    writers[victim] = start_writer(target, *contents[victim]);
    if (writers[victim] <= 0) {
      ADD_FAILURE() << "no new writer";
      break;
    }
  }
  for (int i : {0, 1}) {
    if (writers[i] > 0) stop(i);
  }
  ASSERT_TRUE(is_a_or_b(read_all(target)));
  // A leftover temporary file of a killed writer is harmless to the next
  // write, which replaces it.
  ASSERT_TRUE(write_file_atomic(target, kB));
  EXPECT_EQ(read_all(target), kB);
  EXPECT_FALSE(fs::exists(temp_path_for(target)));
}

}  // namespace
}  // namespace qv::platform
