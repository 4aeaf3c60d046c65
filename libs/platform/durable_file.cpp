#include "platform/durable_file.hpp"

#include "platform/wipe_gate.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <compare>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace qv::platform {
namespace {

// A full disk (or a used-up quota) is the one failure a user can put right
// without knowing the system's words, so it is said plainly.
std::string os_error(int err) {
  if (err == ENOSPC || err == EDQUOT) return "disk dolu";
  return std::system_category().message(err);
}

long system_write(int fd, const std::uint8_t* data, std::size_t size) {
  return static_cast<long>(::write(fd, data, size));
}
int system_flush(int fd) { return ::fsync(fd); }
int system_rename(const char* from, const char* to) { return std::rename(from, to); }

const detail::DurableFileOps kSystemOps{system_write, system_flush, system_rename};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  return folder;
}

// One target, whatever path names it: the folder's identity on the disk
// (so "a/../x" and a link to the folder meet the same entry) and the name.
struct TargetKey {
  dev_t device;
  ino_t inode;
  std::string name;
  auto operator<=>(const TargetKey&) const = default;
};

// The writers of one target inside this process queue on one mutex. An entry
// lives only while someone holds or waits for it, so the registry does not
// grow with every file ever written.
class TargetMutexes {
 public:
  std::mutex& acquire(const TargetKey& key) {
    std::mutex* m;
    {
      std::lock_guard guard(registry_);
      Entry& e = entries_[key];
      ++e.users;
      m = &e.mutex;
    }
    m->lock();
    return *m;
  }

  void release(const TargetKey& key) {
    std::lock_guard guard(registry_);
    const auto it = entries_.find(key);
    it->second.mutex.unlock();
    if (--it->second.users == 0) entries_.erase(it);
  }

 private:
  struct Entry {
    std::mutex mutex;
    std::size_t users = 0;
  };
  std::mutex registry_;
  std::map<TargetKey, Entry> entries_;  // nodes stay put while others come and go
};

TargetMutexes& target_mutexes() {
  static TargetMutexes registry;
  return registry;
}

// Exclusive use of a target's temporary file for the life of this object:
// the target's mutex against the other threads of this process, then an
// advisory lock on the folder against other processes. The folder is locked,
// not the temporary file, because the temporary file becomes the target at
// the rename and a new one is created by the next writer; the folder stays.
// The folder's descriptor also serves the flush after the rename.
class TargetLock {
 public:
  // Opens the folder of `target`; errno is kept for the caller when that
  // fails (ok() false, nothing held).
  explicit TargetLock(const std::filesystem::path& target) {
    folder_ = open_retrying(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) return;
    struct stat st {};
    if (::fstat(folder_, &st) != 0) {
      const int err = errno;
      ::close(folder_);
      folder_ = -1;
      errno = err;
      return;
    }
    key_ = TargetKey{st.st_dev, st.st_ino, target.filename().string()};
    target_mutexes().acquire(key_);
    // A file system that cannot lock (some network mounts answer EBADF or
    // ENOLCK for a folder) still gets the serialisation inside this process;
    // refusing every write there would leave the user unable to save at all.
    while (::flock(folder_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;
  ~TargetLock() {
    if (folder_ < 0) return;
    ::close(folder_);  // drops the folder lock
    target_mutexes().release(key_);
  }

  bool ok() const { return folder_ >= 0; }
  int folder() const { return folder_; }

 private:
  int folder_ = -1;
  TargetKey key_{};
};

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  return tmp;
}

namespace detail {

const DurableFileOps& system_durable_file_ops() noexcept { return kSystemOps; }

namespace {
std::expected<void, std::string> write_unnamed(const DurableFileOps& ops,
                                               const std::filesystem::path& target,
                                               std::span<const std::uint8_t> data);
}  // namespace

std::expected<void, std::string> write_file_atomic_using(const DurableFileOps& ops,
                                                         const std::filesystem::path& target,
                                                         std::span<const std::uint8_t> data) {
  auto written = write_unnamed(ops, target, data);
  // The file names the step that failed: "keystore.bin yazılamadı: disk dolu".
  if (!written)
    return std::unexpected(target.filename().string() + " yazılamadı: " + written.error());
  return written;
}

namespace {
std::expected<void, std::string> write_unnamed(const DurableFileOps& ops,
                                               const std::filesystem::path& target,
                                               std::span<const std::uint8_t> data) {
  const TargetLock lock(target);
  if (!lock.ok()) return std::unexpected(os_error(errno));

  const std::filesystem::path tmp = temp_path_for(target);
  // A temporary file left by a crash is removed, never reused: whatever is
  // there may have been planted (a link would make the write land in its
  // target, a FIFO would hold the open for ever). unlink removes a link
  // itself, never what it points to. A folder cannot be unlinked and is
  // refused as it is.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    struct stat st {};
    if (::lstat(tmp.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return std::unexpected(tmp.string() + " bir dosya değil");
    }
    return std::unexpected(tmp.string() + ": " + os_error(err));
  }
  // A new file, or nothing: O_EXCL with O_NOFOLLOW refuses whatever came
  // back at the name meanwhile (even a dangling link), and O_NONBLOCK keeps
  // the open from ever waiting.
  int fd = open_retrying(tmp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  const int open_error = errno;

  // Every failure before the rename ends here: the target has not been
  // touched, and the temporary file goes away with whatever it holds (still
  // under the lock, so it is ours and not the next writer's).
  const auto fail = [&](std::string error) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    (void)::unlink(tmp.c_str());
    return std::unexpected(std::move(error));
  };

  if (fd < 0) {
    // Something took the name between the removal and the open: it is not
    // ours to remove.
    if (open_error == EEXIST || open_error == ELOOP) {
      return std::unexpected(tmp.string() + " bir dosya değil");
    }
    return fail(os_error(open_error));
  }
  {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(os_error(errno));
    if (!S_ISREG(st.st_mode)) return fail(tmp.string() + " bir dosya değil");
  }
  // The creation mode is narrowed by the umask, never widened; this makes
  // it exactly the owner's read and write.
  if (::fchmod(fd, 0600) != 0) return fail(os_error(errno));

  std::size_t done = 0;
  while (done < data.size()) {
    const long n = ops.write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  if (ops.flush(fd) != 0) return fail(os_error(errno));
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0 && errno != EINTR) return fail(os_error(errno));
  if (ops.rename(tmp.c_str(), target.c_str()) != 0) return fail(os_error(errno));

  // The new content is in place and is what every reader now sees; the
  // caller must treat it as saved, or it would roll its memory back behind
  // a file that holds the new state. A failed flush of the folder only
  // leaves the rename less sure to survive a power cut, and the next write
  // of any file in this folder flushes it again.
  (void)ops.flush(lock.folder());
  return {};
}
}  // namespace

}  // namespace detail

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> data) {
  // Held to the end: a wipe that begins meanwhile waits for the file to
  // stand, then destroys it.
  auto ticket = begin_account_write();
  if (!ticket) return std::unexpected(std::move(ticket.error()));
  return detail::write_file_atomic_using(kSystemOps, target, data);
}

bool remove_temp_file(const std::filesystem::path& target) noexcept {
  try {
    // Under the writers' lock: a write in progress finishes (and leaves no
    // temporary file) instead of losing its temporary file before its rename.
    const TargetLock lock(target);
    const std::filesystem::path tmp = temp_path_for(target);
    struct stat st {};
    if (::lstat(tmp.c_str(), &st) != 0) return false;
    return ::unlink(tmp.c_str()) == 0;
  } catch (...) {
    return false;  // the path could not even be formed
  }
}

}  // namespace qv::platform
