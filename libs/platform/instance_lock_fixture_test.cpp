// The lock that keeps a second instance off a data folder: held, let go,
// planted files, and a child started while it was held.
#include "platform/instance_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fixtures/temp_dir.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

const Path kSleeper = QV_TEST_CHILD;  // "sleep": waits until killed

// What a start may not change: the folder's entries, and the lock file's
// identity, mode, size and times.
struct LockSnapshot {
  std::vector<std::string> entries;
  struct stat file {};
  bool operator==(const LockSnapshot& o) const {
    return entries == o.entries && file.st_ino == o.file.st_ino && file.st_mode == o.file.st_mode &&
           file.st_size == o.file.st_size && file.st_mtim.tv_sec == o.file.st_mtim.tv_sec &&
           file.st_mtim.tv_nsec == o.file.st_mtim.tv_nsec &&
           file.st_ctim.tv_nsec == o.file.st_ctim.tv_nsec;
  }
};
LockSnapshot lock_snapshot(const Path& lock_file) {
  LockSnapshot s;
  for (const auto& e : fs::directory_iterator(lock_file.parent_path()))
    s.entries.push_back(e.path().filename().string());
  std::sort(s.entries.begin(), s.entries.end());
  EXPECT_EQ(::lstat(lock_file.c_str(), &s.file), 0);
  return s;
}

TEST(InstanceLock, ASecondTakeIsRefusedAndChangesNothingUntilTheFirstLetsGo) {
  qv::testing::TempDir t;
  const Path file = t / "deeper" / "roaming" / "vellmoran.lock";
  auto first = take_instance_lock(file);
  ASSERT_TRUE(first.has_value()) << first.error().detail;
  EXPECT_TRUE(first->guards());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const LockSnapshot before = lock_snapshot(file);
  auto second = take_instance_lock(file);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, InstanceLockFailure::held);
  EXPECT_TRUE(lock_snapshot(file) == before);

  // Another file is another folder's lock: not held by the first.
  EXPECT_TRUE(take_instance_lock(t / "other" / "vellmoran.lock").has_value());

  // Let go (as at the end of the process), the lock is there to take.
  { InstanceLock gone = std::move(*first); }
  EXPECT_TRUE(take_instance_lock(file).has_value());
}

TEST(InstanceLock, AChildStartedWhileHeldDoesNotKeepIt) {
  // tor and the web view's processes are started by the instance; one left
  // running after the instance is gone must not keep the folder locked.
  // Started here with a bare posix_spawn, which closes no descriptor of its
  // own accord: only the lock's close-on-exec keeps it from the child.
  qv::testing::TempDir t;
  const Path file = t / "vellmoran.lock";
  auto lock = take_instance_lock(file);
  ASSERT_TRUE(lock.has_value());
  std::string program = kSleeper.string(), mode = "sleep";
  char* argv[] = {program.data(), mode.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp), 0);
  { InstanceLock gone = std::move(*lock); }
  EXPECT_TRUE(take_instance_lock(file).has_value());
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST(InstanceLock, AWideLockFileOfOursIsNarrowedOnceHeld) {
  qv::testing::TempDir t;
  const Path file = t / "vellmoran.lock";
  std::ofstream(file).close();
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  auto lock = take_instance_lock(file);
  ASSERT_TRUE(lock.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(InstanceLock, PlantedEntriesAreRefusedNeverFollowedOrWaitedOn) {
  struct Case {
    const char* name;
    void (*plant)(const Path& file, const Path& elsewhere);
    std::string expected_suffix;
  };
  const std::vector<Case> cases = {
      {"a link to a file",
       [](const Path& f, const Path& e) {
         std::ofstream(e) << "not ours";
         fs::create_symlink(e, f);
       },
       " bir sembolik bağlantı (izlenmez)"},
      {"a dangling link", [](const Path& f, const Path& e) { fs::create_symlink(e, f); },
       " bir sembolik bağlantı (izlenmez)"},
      {"a FIFO", [](const Path& f, const Path&) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       " bir dosya değil"},
      {"a folder", [](const Path& f, const Path&) { fs::create_directory(f); }, ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::TempDir t;
    const Path file = t / "vellmoran.lock";
    const Path elsewhere = t / "elsewhere";
    c.plant(file, elsewhere);
    auto lock = take_instance_lock(file);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().kind, InstanceLockFailure::unusable);
    EXPECT_EQ(lock.error().detail, file.string() + c.expected_suffix);
    // A link's target is neither made nor touched.
    if (fs::exists(elsewhere)) {
      std::ifstream in(elsewhere);
      std::string text;
      std::getline(in, text);
      EXPECT_EQ(text, "not ours");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
    }
  }
}

}  // namespace
}  // namespace qv::platform
