#include "platform/durable_file.hpp"

#include "platform/wipe_gate.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <compare>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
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

// One folder, whatever path names it: its identity on the disk (so "a/../x"
// and a link to the folder meet the same entry).
struct FolderKey {
  dev_t device;
  ino_t inode;
  auto operator<=>(const FolderKey&) const = default;
};

// Takes `m` unless `deadline` passes first.
bool lock_by(std::timed_mutex& m, std::chrono::steady_clock::time_point deadline) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer (GCC 12's) does not see a lock taken through
  // pthread_mutex_clocklock, which the steady-clock wait uses, and then
  // takes the unlock for one of a mutex nobody holds. Its build waits
  // against the wall clock (pthread_mutex_timedlock, which it does see).
  return m.try_lock_until(std::chrono::system_clock::now() +
                          (deadline - std::chrono::steady_clock::now()));
#else
  return m.try_lock_until(deadline);
#endif
}

// The writers of one folder inside this process queue on one mutex, so that
// the folder's flock is only ever contended by other processes (two threads
// of ours, each with its own descriptor of the folder, would otherwise meet
// there too). An entry lives only while someone holds or waits for it, so
// the registry does not grow with every folder ever written.
class FolderMutexes {
 public:
  // False when `deadline` passed first (nothing held then).
  bool acquire(const FolderKey& key, std::chrono::steady_clock::time_point deadline) {
    std::timed_mutex* m;
    {
      std::lock_guard guard(registry_);
      Entry& e = entries_[key];
      ++e.users;
      m = &e.mutex;
    }
    if (lock_by(*m, deadline)) return true;
    std::lock_guard guard(registry_);
    const auto it = entries_.find(key);
    if (--it->second.users == 0) entries_.erase(it);
    return false;
  }

  void release(const FolderKey& key) {
    std::lock_guard guard(registry_);
    const auto it = entries_.find(key);
    it->second.mutex.unlock();
    if (--it->second.users == 0) entries_.erase(it);
  }

 private:
  struct Entry {
    std::timed_mutex mutex;
    std::size_t users = 0;
  };
  std::mutex registry_;
  std::map<FolderKey, Entry> entries_;  // nodes stay put while others come and go
};

FolderMutexes& folder_mutexes() {
  static FolderMutexes registry;
  return registry;
}

std::atomic<std::chrono::milliseconds::rep> g_folder_lock_wait{
    std::chrono::duration_cast<std::chrono::milliseconds>(kFolderLockWait).count()};

// How often a writer looks again at a folder another process holds: the
// lock gives no word when it is let go, and a short step keeps the delay
// after a release small without spinning.
constexpr std::chrono::milliseconds kFolderLockPoll{10};

// Takes the flock of `folder`, waiting until `deadline` at most for another
// process to let it go. False when the time ran out; a file system that
// cannot lock a folder counts as taken.
bool lock_folder_until(int folder, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (::flock(folder, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    // Some network mounts answer EBADF or ENOLCK for a folder: they still
    // get the serialisation inside this process, since refusing every
    // write there would leave the user unable to save at all.
    if (errno != EWOULDBLOCK) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kFolderLockPoll);
  }
}

// Exclusive use of a target's temporary file for the life of this object:
// the folder's mutex against the other threads of this process, then an
// advisory lock on the folder against other processes. The folder is locked,
// not the temporary file, because the temporary file becomes the target at
// the rename and a new one is created by the next writer; the folder stays.
// The folder's descriptor also serves the flush after the rename.
//
// The whole wait is bounded (folder_lock_wait, counted from the start, for
// the mutex and the flock together): with one program per data folder,
// whoever else holds that folder's lock for long is no writer of ours (a
// process of another user that opened the folder while others could still
// enter it, say), and waiting for it without end would freeze every save
// and, with the account door held, the lock screen. A thread of ours that
// queued behind a writer stuck on such a lock gives up by the same deadline
// rather than adding its own wait to the first one's (the window's own
// thread answers some of these writes).
class TargetLock {
 public:
  enum class State { held, no_folder, taken_elsewhere };

  // Opens the folder of `target`; errno is kept for the caller when that
  // fails (state no_folder, nothing held).
  TargetLock(const std::filesystem::path& target, std::chrono::milliseconds limit) {
    folder_ = open_retrying(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) {
      state_ = State::no_folder;
      return;
    }
    struct stat st {};
    if (::fstat(folder_, &st) != 0) {
      const int err = errno;
      ::close(folder_);
      folder_ = -1;
      state_ = State::no_folder;
      errno = err;
      return;
    }
    key_ = FolderKey{st.st_dev, st.st_ino};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (!folder_mutexes().acquire(key_, deadline)) {
      ::close(folder_);
      folder_ = -1;
      state_ = State::taken_elsewhere;
      return;
    }
    if (!lock_folder_until(folder_, deadline)) {
      ::close(folder_);
      folder_ = -1;
      folder_mutexes().release(key_);
      state_ = State::taken_elsewhere;
      return;
    }
    state_ = State::held;
  }
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;
  ~TargetLock() {
    if (folder_ < 0) return;
    ::close(folder_);  // drops the folder lock
    folder_mutexes().release(key_);
  }

  State state() const { return state_; }
  int folder() const { return folder_; }

 private:
  int folder_ = -1;
  State state_ = State::no_folder;
  FolderKey key_{};
};

std::chrono::milliseconds folder_lock_wait() {
  return std::chrono::milliseconds(g_folder_lock_wait.load());
}

}  // namespace

std::string folder_locked_text(const std::filesystem::path& folder) {
  return folder.string() +
         " klasörünü başka bir işlem kilitli tutuyor: birkaç saniye beklendi, hiçbir şey "
         "yazılmadı. Klasörü açık tutan programı (başka bir kullanıcının işlemi, bir yedekleme "
         "ya da dosya senkronu olabilir) kapatıp yeniden dene.";
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  return tmp;
}

namespace detail {

const DurableFileOps& system_durable_file_ops() noexcept { return kSystemOps; }

std::chrono::milliseconds replace_folder_lock_wait(std::chrono::milliseconds limit) noexcept {
  return std::chrono::milliseconds(g_folder_lock_wait.exchange(limit.count()));
}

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
  const TargetLock lock(target, folder_lock_wait());
  if (lock.state() == TargetLock::State::no_folder) return std::unexpected(os_error(errno));
  if (lock.state() == TargetLock::State::taken_elsewhere) {
    return std::unexpected(folder_locked_text(folder_of(target)));
  }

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
    const std::filesystem::path tmp = temp_path_for(target);
    struct stat st {};
    // Nothing there, nothing to wait for: the readers that call this before
    // every read do not queue behind the writers (or behind a foreign lock
    // on the folder) for a file that does not exist.
    if (::lstat(tmp.c_str(), &st) != 0) return false;
    // Under the writers' lock: a write in progress finishes (and leaves no
    // temporary file) instead of losing its temporary file before its
    // rename. When the folder stays locked past the bound, the leftover
    // stays too: the caller reads the target either way.
    const TargetLock lock(target, folder_lock_wait());
    if (lock.state() != TargetLock::State::held) return false;
    if (::lstat(tmp.c_str(), &st) != 0) return false;
    return ::unlink(tmp.c_str()) == 0;
  } catch (...) {
    return false;  // the path could not even be formed
  }
}

}  // namespace qv::platform
