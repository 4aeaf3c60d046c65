// Every file of the data folder written on a disk that is really full: a
// tmpfs of a few pages mounted over the data folder's parent, inside a
// mount namespace of a child process, so the writes meet the kernel's own
// ENOSPC and nothing outside the child sees the mount.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/attempts.hpp"
#include "custody/door_test_support.hpp"
#include "platform/folders.hpp"
#include "tor/bridges.hpp"

namespace qv::custody {
namespace {

using namespace testing;
namespace fs = std::filesystem;

bool put_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Makes `dir` a tmpfs of 512 KiB (room for one account) seen by this
// process alone. Answers why it
// could not, or an empty text.
std::string mount_small_disk(const Path& dir) {
  if (::unshare(CLONE_NEWNS) != 0) {
    // Not privileged: a user namespace of our own grants the mount.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::string("unshare: ") + std::strerror(errno);
    }
    put_text("/proc/self/setgroups", "deny");
    if (!put_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !put_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
      return "cannot map the user into its namespace";
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("private mounts: ") + std::strerror(errno);
  }
  if (::mount("qv-full", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k,mode=0700") != 0) {
    return std::string("tmpfs: ") + std::strerror(errno);
  }
  return {};
}

// Fills the disk `dir` lies on with one file until the kernel refuses.
bool fill(const Path& dir) {
  const int fd = ::open((dir / "ballast").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> block(4096, 'x');
  bool full = false;
  for (int i = 0; i < 1024 && !full; ++i) {
    if (::write(fd, block.data(), block.size()) < 0) full = errno == ENOSPC;
  }
  // A byte at a time for what a block did not fit.
  while (!full) {
    if (::write(fd, block.data(), 1) < 0) full = errno == ENOSPC;
  }
  ::close(fd);
  return full;
}

class FullDisk : public DoorFixture {
 protected:
  // Runs `body` in a child whose data folder lies on a full disk; answers
  // what it wrote to `out`, or why the disk could not be had.
  struct ChildRun {
    std::string skipped;
    std::string out;
  };
  ChildRun on_full_disk(const std::function<std::string()>& body) {
    const Path roaming = env_.tmp() / "roaming";
    fs::create_directories(roaming);
    int pipe_fd[2];
    EXPECT_EQ(::pipe2(pipe_fd, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fd[0]);
      std::string answer;
      if (const std::string why = mount_small_disk(roaming); !why.empty()) {
        answer = "SKIP " + why;
      } else {
        answer = body();
      }
      std::size_t put = 0;
      while (put < answer.size()) {
        const ssize_t n = ::write(pipe_fd[1], answer.data() + put, answer.size() - put);
        if (n <= 0) break;
        put += static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    ::close(pipe_fd[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fd[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    ::close(pipe_fd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (got.starts_with("SKIP ")) return {got.substr(5), {}};
    return {{}, got};
  }
};

// Each step that writes a file of the data folder says which file it could
// not write and that the disk is full, and leaves what was there.
TEST_F(FullDisk, EveryWriteNamesItsFileAndTheFullDisk) {
  const ChildRun run = on_full_disk([this] {
    std::string out;
    const auto note = [&out](std::string_view step, const std::string& text) {
      out += std::string(step) + "\t" + text + "\n";
    };
    const Path dir = env_.data_dir();
    // The first write of a creation, on a disk that was full before it.
    fs::create_directories(dir);
    if (!fill(env_.tmp() / "roaming")) return std::string("the disk did not fill");
    const Result made = create();
    note("create_account", made ? "ok" : made.error());
    fs::remove(env_.tmp() / "roaming" / "ballast");

    // Every later write, with an account in place.
    if (const Result again = create(); !again) return "no account made: " + again.error();
    lock_session(state_);
    const std::vector<std::uint8_t> vault_before = file_bytes(file("keystore.bin"));
    const crypto::Secret<32> m = master();
    if (!fill(env_.tmp() / "roaming")) return out + "the disk did not fill";
    const auto text = [](const auto& r) { return r ? std::string("ok") : r.error(); };
    note("keystore.bin", text(save_keystore(crypto::Bytes(crypto::kVaultFileSize, 1), m.view())));
    note("master.bin", text(save_master_key(stores_, m.view())));
    note("attempts.bin", text(core::write_attempts_file(file("attempts.bin"), m.view(), {})));
    note("lock.bin", text(save_lock_setting(stores_, 60)));
    note("bridges.txt", text(tor::set_bridges(platform::bridges_path(), "snowflake 192.0.2.1:1")));
    note("keystore.bin kept", file_bytes(file("keystore.bin")) == vault_before ? "yes" : "no");
    return out;
  });
  if (!run.skipped.empty()) GTEST_SKIP() << "no small disk to fill here: " << run.skipped;
  EXPECT_EQ(run.out,
            "create_account\tmaster.bin yazılamadı: disk dolu\n"
            "keystore.bin\tkeystore.bin yazılamadı: disk dolu\n"
            "master.bin\tmaster.bin yazılamadı: disk dolu\n"
            "attempts.bin\tattempts.bin yazılamadı: disk dolu\n"
            "lock.bin\tlock.bin yazılamadı: disk dolu\n"
            "bridges.txt\tbridges.txt yazılamadı: disk dolu\n"
            "keystore.bin kept\tyes\n");
}

}  // namespace
}  // namespace qv::custody
