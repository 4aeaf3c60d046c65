#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace qv::platform {
namespace {

std::string system_text(const Path& file, int err) {
  return file.string() + ": " + std::system_category().message(err);
}

std::unexpected<InstanceLockError> unusable(std::string detail) {
  return std::unexpected(InstanceLockError{InstanceLockFailure::unusable, std::move(detail)});
}

}  // namespace

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), guards_(std::exchange(other.guards_, false)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    guards_ = std::exchange(other.guards_, false);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);  // lets the lock go
}

std::expected<InstanceLock, InstanceLockError> take_instance_lock(const Path& lock_file) {
  if (lock_file.has_parent_path()) {
    if (auto made = create_private_dirs(lock_file.parent_path()); !made)
      return unusable(made.error());
  }
  int fd;
  do {
    // Read access is all flock needs. A link is refused, never followed,
    // and a FIFO planted at the name cannot hold the open.
    fd = ::open(lock_file.c_str(),
                O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return unusable(lock_file.string() + " bir sembolik bağlantı (izlenmez)");
    return unusable(system_text(lock_file, errno));
  }
  InstanceLock lock(fd, true);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unusable(system_text(lock_file, errno));
  if (!S_ISREG(st.st_mode)) return unusable(lock_file.string() + " bir dosya değil");
  // A file of another user is theirs to lock whenever they like: it would
  // let them keep every start of ours out, or hand the folder to two.
  if (st.st_uid != ::geteuid()) return unusable(lock_file.string() + " başka bir kullanıcıya ait");
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK)
      return std::unexpected(InstanceLockError{InstanceLockFailure::held, {}});
    // A file system that cannot lock at all (some network mounts answer
    // ENOLCK): like the durable writer, run rather than refuse every start.
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) {
      lock.guards_ = false;
      return lock;
    }
    return unusable(system_text(lock_file, errno));
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    return unusable(system_text(lock_file, errno));
  }
  return lock;
}

}  // namespace qv::platform
