#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <latch>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/fixtures/temp_dir.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A fresh folder per test, removed afterwards.
class DurableFileTest : public ::testing::Test {
 protected:
  qv::testing::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(TempPath, AppendsToTheLastComponent) {
  EXPECT_EQ(temp_path_for("/data/vellmoran/keystore.bin"),
            fs::path("/data/vellmoran/keystore.bin.tmp"));
  EXPECT_EQ(temp_path_for("attempts.bin"), fs::path("attempts.bin.tmp"));
  EXPECT_EQ(temp_path_for("/x/tor-kip"), fs::path("/x/tor-kip.tmp"));
}

TEST_F(DurableFileTest, CreatesANewFileOwnerOnlyWithNoTemporaryLeft) {
  const fs::path target = dir_ / "keystore.bin";
  const Bytes data = bytes_of("new vault bytes");
  ASSERT_TRUE(write_file_atomic(target, data).has_value());
  EXPECT_EQ(read_all(target), data);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(temp_path_for(target)));
}

TEST_F(DurableFileTest, ZeroBytesCreateOrTruncate) {
  const fs::path fresh = dir_ / "fresh";
  ASSERT_TRUE(write_file_atomic(fresh, {}).has_value());
  EXPECT_TRUE(fs::is_regular_file(fresh));
  EXPECT_EQ(fs::file_size(fresh), 0u);

  const fs::path old = dir_ / "old";
  put(old, "some earlier content");
  ASSERT_TRUE(write_file_atomic(old, {}).has_value());
  EXPECT_EQ(fs::file_size(old), 0u);
  EXPECT_FALSE(fs::exists(temp_path_for(old)));
}

TEST_F(DurableFileTest, ReplacesATargetAndALeftoverWithWiderRights) {
  const fs::path target = dir_ / "attempts.bin";
  put(target, "old target", 0644);
  // A leftover from a crash, longer than the new content and readable by all:
  // neither its tail nor its rights may reach the target.
  put(temp_path_for(target), "a much longer leftover temporary file", 0666);
  const Bytes data = bytes_of("new");
  ASSERT_TRUE(write_file_atomic(target, data).has_value());
  EXPECT_EQ(read_all(target), data);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(temp_path_for(target)));
}

TEST_F(DurableFileTest, AMissingFolderFailsAndCreatesNothing) {
  const fs::path target = dir_ / "missing" / "keystore.bin";
  const auto r = write_file_atomic(target, bytes_of("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "keystore.bin yazılamadı: " + std::system_category().message(ENOENT));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(DurableFileTest, AFailedRenameKeepsTheOldTargetAndLeavesNoTemporary) {
  // Tests run as root, so a read-only target would not stop the rename; a
  // folder with something in it does.
  const fs::path target = dir_ / "keystore.bin";
  fs::create_directory(target);
  put(target / "inside", "kept");
  const auto r = write_file_atomic(target, bytes_of("new content"));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(read_all(target / "inside"), bytes_of("kept"));
  EXPECT_FALSE(fs::exists(temp_path_for(target)));
}

// What may be waiting at the temporary file's name, left by a crash or put
// there by someone else, and at the target's own name.
enum class DurablePlant { link, dangling_link, fifo, folder, mode_000 };

struct DurablePlantCase {
  DurablePlant kind;
  bool at_temp;            // at "<target>.tmp", else at the target itself
  std::string_view error;  // empty: the write succeeds; "tmp": "<tmp> bir dosya değil"
};

TEST_F(DurableFileTest, PlantedEntriesAreNeverFollowedOrWaitedOn) {
  using namespace std::chrono_literals;
  const DurablePlantCase cases[] = {
      {DurablePlant::link, true, ""},
      {DurablePlant::dangling_link, true, ""},
      {DurablePlant::fifo, true, ""},
      {DurablePlant::folder, true, "tmp"},
      {DurablePlant::mode_000, true, ""},
      {DurablePlant::link, false, ""},
      {DurablePlant::dangling_link, false, ""},
      {DurablePlant::fifo, false, ""},
      {DurablePlant::folder, false, "Is a directory"},
      {DurablePlant::mode_000, false, ""},
  };
  for (const DurablePlantCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(c.kind) << " at "
                                      << (c.at_temp ? "tmp" : "target"));
    qv::testing::TempDir temp;
    const fs::path folder = temp / "data";
    const fs::path outside = temp / "outside";
    fs::create_directory(folder);
    put(outside, "someone else's file", 0644);
    const fs::path target = folder / "attempts.bin";
    const fs::path at = c.at_temp ? temp_path_for(target) : target;
    if (c.at_temp) put(target, "old record", 0600);
    switch (c.kind) {
      case DurablePlant::link:
        fs::create_symlink(outside, at);
        break;
      case DurablePlant::dangling_link:
        fs::create_symlink(temp / "made-elsewhere", at);
        break;
      case DurablePlant::fifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
      case DurablePlant::folder:
        fs::create_directory(at);
        put(at / "inside", "kept", 0600);
        break;
      case DurablePlant::mode_000:
        put(at, "unreadable leftover", 0000);
        break;
    }

    const Bytes data = bytes_of("new record");
    auto pending = std::async(std::launch::async, [&] { return write_file_atomic(target, data); });
    if (pending.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the write waits";
      const int fd = ::open(at.c_str(), O_RDWR | O_NONBLOCK);  // lets it go
      if (fd >= 0) ::close(fd);
    }
    const auto written = pending.get();

    // Nothing outside the folder is written, made or changed in rights.
    EXPECT_EQ(read_all(outside), bytes_of("someone else's file"));
    EXPECT_EQ(mode_of(outside), 0644u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "made-elsewhere")));
    std::vector<fs::path> top;
    for (const auto& e : fs::directory_iterator(temp.path())) top.push_back(e.path().filename());
    EXPECT_EQ(top.size(), 2u);

    if (c.error.empty()) {
      ASSERT_TRUE(written.has_value()) << written.error();
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
      EXPECT_EQ(read_all(target), data);
      EXPECT_EQ(mode_of(target), 0600u);
      EXPECT_FALSE(fs::exists(fs::symlink_status(temp_path_for(target))));
      continue;
    }
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(),
              "attempts.bin yazılamadı: " +
                  (c.error == "tmp" ? temp_path_for(target).string() + " bir dosya değil"
                                    : std::string(c.error)));
    // The folder in the way is left as it was, and so is the target.
    EXPECT_EQ(read_all(at / "inside"), bytes_of("kept"));
    if (c.at_temp) {
      EXPECT_EQ(read_all(target), bytes_of("old record"));
    }
  }
}

// Scripted system calls: each write takes the next step (> 0: accept at most
// that many bytes, 0: accept none, -1: interrupted, -2: fail with EIO); each
// flush the next result (0 or an errno value); the rename fails with
// `rename_error` unless it is 0.
struct Script {
  std::deque<long> writes;
  std::deque<int> flushes;
  int flush_calls = 0;
  int rename_error = 0;
};
Script g_script;

long scripted_write(int fd, const std::uint8_t* data, std::size_t size) {
  long step = g_script.writes.empty() ? static_cast<long>(size) : g_script.writes.front();
  if (!g_script.writes.empty()) g_script.writes.pop_front();
  if (step == -1) {
    errno = EINTR;
    return -1;
  }
  if (step == -2) {
    errno = EIO;
    return -1;
  }
  if (step == 0) return 0;
  return detail::system_durable_file_ops().write(
      fd, data, std::min<std::size_t>(size, static_cast<std::size_t>(step)));
}

int scripted_flush(int fd) {
  ++g_script.flush_calls;
  const int err = g_script.flushes.empty() ? 0 : g_script.flushes.front();
  if (!g_script.flushes.empty()) g_script.flushes.pop_front();
  if (err != 0) {
    errno = err;
    return -1;
  }
  return detail::system_durable_file_ops().flush(fd);
}

int scripted_rename(const char* from, const char* to) {
  if (g_script.rename_error != 0) {
    errno = g_script.rename_error;
    return -1;
  }
  return detail::system_durable_file_ops().rename(from, to);
}

const detail::DurableFileOps kScripted{scripted_write, scripted_flush, scripted_rename};

class ScriptedWriteTest : public DurableFileTest {
 protected:
  void SetUp() override {
    g_script = {};
    target_ = dir_ / "master.bin";
    put(target_, "old");
  }
  fs::path target_;
};

TEST_F(ScriptedWriteTest, ShortAndInterruptedWritesAreCompleted) {
  g_script.writes = {1, -1, 3, -1, -1, 2};
  const Bytes data = bytes_of("0123456789abcdef");
  ASSERT_TRUE(detail::write_file_atomic_using(kScripted, target_, data).has_value());
  EXPECT_EQ(read_all(target_), data);
  EXPECT_EQ(g_script.flush_calls, 2);  // the file, then the folder
}

TEST_F(ScriptedWriteTest, FailuresBeforeTheRenameKeepTheTarget) {
  struct Case {
    const char* name;
    std::deque<long> writes;
    std::deque<int> flushes;
    int rename_error;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"write takes nothing", {4, 0}, {}, 0, "failed to write whole buffer"},
      {"write fails", {2, -2}, {}, 0, std::system_category().message(EIO)},
      // A full disk or quota is said plainly.
      {"file flush finds the disk full", {}, {ENOSPC}, 0, "disk dolu"},
      {"file flush finds the quota used up", {}, {EDQUOT}, 0, "disk dolu"},
      {"rename fails", {}, {}, EXDEV, std::system_category().message(EXDEV)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = {c.writes, c.flushes, 0, c.rename_error};
    const auto r = detail::write_file_atomic_using(kScripted, target_, bytes_of("new content"));
    ASSERT_FALSE(r.has_value());
    // The file it was writing comes first.
    EXPECT_EQ(r.error(), "master.bin yazılamadı: " + c.error);
    EXPECT_EQ(read_all(target_), bytes_of("old"));
    EXPECT_FALSE(fs::exists(temp_path_for(target_)));
  }
}

TEST_F(ScriptedWriteTest, AFailedFolderFlushAfterTheRenameIsASave) {
  // The caller must not roll back what the file already holds.
  g_script.flushes = {0, EIO};
  ASSERT_TRUE(detail::write_file_atomic_using(kScripted, target_, bytes_of("new")).has_value());
  EXPECT_EQ(g_script.flush_calls, 2);
  EXPECT_EQ(read_all(target_), bytes_of("new"));
  EXPECT_FALSE(fs::exists(temp_path_for(target_)));

  // The next write flushes the folder again, and its own failures before the
  // rename are still errors.
  g_script = {{}, {0, 0}, 0};
  ASSERT_TRUE(detail::write_file_atomic_using(kScripted, target_, bytes_of("newer")).has_value());
  EXPECT_EQ(g_script.flush_calls, 2);
  g_script = {{}, {EIO}, 0};
  EXPECT_FALSE(detail::write_file_atomic_using(kScripted, target_, bytes_of("lost")).has_value());
  EXPECT_EQ(read_all(target_), bytes_of("newer"));
}

TEST_F(DurableFileTest, RemoveTempFileAnswersWhetherOneWasRemoved) {
  const fs::path target = dir_ / "keystore.bin";
  put(target, "target");
  EXPECT_FALSE(remove_temp_file(target));
  put(temp_path_for(target), "leftover");
  EXPECT_TRUE(remove_temp_file(target));
  EXPECT_FALSE(fs::exists(temp_path_for(target)));
  EXPECT_EQ(read_all(target), bytes_of("target"));
  EXPECT_FALSE(remove_temp_file(target));
}

// Another holder of a flock on a path: its own open file description, so
// the lock stands against this process's writers as another process's
// would.
class ForeignLock {
 public:
  explicit ForeignLock(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) release();
  }
  ~ForeignLock() { release(); }
  bool held() const { return fd_ >= 0; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A short wait in place of the production seconds, for one test.
class ShortFolderLockWait {
 public:
  explicit ShortFolderLockWait(std::chrono::milliseconds limit)
      : before_(detail::replace_folder_lock_wait(limit)) {}
  ~ShortFolderLockWait() { detail::replace_folder_lock_wait(before_); }

 private:
  std::chrono::milliseconds before_;
};

// Runs `call` on a thread of its own and answers its result if it came
// within `limit`; none when it did not, after `unblock` has let the call go
// on (so the test ends, failing, rather than hanging).
template <typename Call>
auto within(std::chrono::milliseconds limit, Call call, ForeignLock& unblock)
    -> std::optional<decltype(call())> {
  auto future = std::async(std::launch::async, std::move(call));
  if (future.wait_for(limit) != std::future_status::ready) {
    unblock.release();
    (void)future.get();
    return std::nullopt;
  }
  return future.get();
}

TEST_F(DurableFileTest, AFolderLockedByAnotherProcessFailsTheWriteInBoundedTimeAndWritesNothing) {
  using namespace std::chrono_literals;
  const ShortFolderLockWait short_wait(200ms);
  struct Case {
    const char* name;
    bool target_exists;
    bool leftover;  // a temporary file a crash left
  };
  for (const Case c : {Case{"a new file", false, false}, Case{"a replacement", true, false},
                       Case{"a replacement with a leftover", true, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / "attempts.bin";
    fs::remove(target);
    fs::remove(temp_path_for(target));
    if (c.target_exists) put(target, "old", 0600);
    if (c.leftover) put(temp_path_for(target), "leftover", 0600);

    ForeignLock other(dir_);
    ASSERT_TRUE(other.held());
    const auto started = std::chrono::steady_clock::now();
    const auto result = within(
        5s, [&] { return write_file_atomic(target, bytes_of("new")); }, other);
    ASSERT_TRUE(result.has_value()) << "the write waited for the foreign lock without end";
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(),
              target.filename().string() + " yazılamadı: " + folder_locked_text(dir_));
    EXPECT_NE(result->error().find(dir_.string()), std::string::npos);
    // Nothing half-written: the target as it was, the temporary file too.
    if (c.target_exists) {
      EXPECT_EQ(read_all(target), bytes_of("old"));
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
    if (c.leftover) {
      EXPECT_EQ(read_all(temp_path_for(target)), bytes_of("leftover"));
      // The readers' removal of the leftover gives up as well, and keeps it.
      const auto removed = within(
          5s, [&] { return remove_temp_file(target); }, other);
      ASSERT_TRUE(removed.has_value()) << "the removal waited without end";
      EXPECT_FALSE(*removed);
      EXPECT_TRUE(fs::exists(temp_path_for(target)));
    } else {
      EXPECT_FALSE(fs::exists(temp_path_for(target)));
      // With no leftover there is nothing to wait for.
      const auto at = std::chrono::steady_clock::now();
      EXPECT_FALSE(remove_temp_file(target));
      EXPECT_LT(std::chrono::steady_clock::now() - at, 200ms);
    }
  }
}

TEST_F(DurableFileTest, WritersQueuedTogetherBehindAForeignLockEachGiveUpWithinTheWait) {
  // Two threads of ours write files of the locked folder at once: the one
  // that queues behind the other does not add the other's wait to its own.
  using namespace std::chrono_literals;
  constexpr auto kWait = 2000ms;
  const ShortFolderLockWait wait(kWait);
  ForeignLock other(dir_);
  ASSERT_TRUE(other.held());
  std::latch go(2);
  const auto writer = [&](const char* name) {
    go.arrive_and_wait();
    const auto started = std::chrono::steady_clock::now();
    const bool ok = write_file_atomic(dir_ / name, bytes_of("new")).has_value();
    return std::pair(ok, std::chrono::steady_clock::now() - started);
  };
  auto a = std::async(std::launch::async, writer, "keystore.bin");
  auto b = std::async(std::launch::async, writer, "attempts.bin");
  // One after the other would take twice the wait; the margin is for a
  // loaded machine.
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  for (const auto& [ok, took] : {a.get(), b.get()}) {
    EXPECT_FALSE(ok);
    EXPECT_LT(took, kWait + 1500ms);
  }
  EXPECT_FALSE(fs::exists(dir_ / "keystore.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "attempts.bin"));
}

TEST_F(DurableFileTest, AForeignLockLetGoWithinTheWaitLetsTheWriteThrough) {
  using namespace std::chrono_literals;
  const ShortFolderLockWait long_enough(10s);
  const fs::path target = dir_ / "keystore.bin";
  put(target, "old", 0600);
  ForeignLock other(dir_);
  ASSERT_TRUE(other.held());
  auto write =
      std::async(std::launch::async, [&] { return write_file_atomic(target, bytes_of("new")); });
  EXPECT_EQ(write.wait_for(100ms), std::future_status::timeout);  // it waits ...
  other.release();
  ASSERT_EQ(write.wait_for(5s), std::future_status::ready);  // ... and goes on once let go
  EXPECT_TRUE(write.get().has_value());
  EXPECT_EQ(read_all(target), bytes_of("new"));
}

TEST_F(DurableFileTest, ALockOnTheTargetFileItselfHoldsNothingUp) {
  // The writer never opens the target: a flock on it (or on a leftover)
  // is no lock of ours and delays nothing.
  using namespace std::chrono_literals;
  const fs::path target = dir_ / "lock.bin";
  put(target, "old", 0600);
  ForeignLock on_target(target);
  ASSERT_TRUE(on_target.held());
  const auto result = within(
      2s, [&] { return write_file_atomic(target, bytes_of("new")); }, on_target);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(read_all(target), bytes_of("new"));
}

}  // namespace
}  // namespace qv::platform
