/*
 * Thin POSIX wrappers that the local wipe uses to look at, overwrite and remove entries without
 * following a link at the named path. None of them throws; failure shows in the return value or
 * not at all, and callers check the outcome afterwards with path_presence or entry_size.
 */
#include "platform/erase.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace qv::platform {

PathPresence path_presence(const Path& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return PathPresence::present;
  // ENOTDIR means a parent component is not a folder, so nothing can be at the path; any other
  // error, such as an over-long name, leaves the answer open.
  if (errno == ENOENT || errno == ENOTDIR) return PathPresence::absent;
  return PathPresence::unknown;
}

std::optional<std::uint64_t> entry_size(const Path& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool overwrite_in_place(const Path& path, std::span<const std::uint8_t> data) noexcept {
  // O_NONBLOCK only keeps a fifo from stalling the open; the fstat below
  // refuses everything that is not a regular file anyway.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::size_t done = 0;
    // ok starts true, so empty data still succeeds once fsync passes.
    ok = true;
    while (done < data.size()) {
      const ssize_t n =
          ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      // A write that takes no byte would otherwise loop forever, so it counts as failure.
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
  }
  ::close(fd);
  return ok;
}

void remove_tree(const Path& dir) noexcept {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::optional<Path> linked_own_folder(const Path& dir) noexcept {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::optional<Path> target;
  try {
    target = Path(real);
  } catch (...) {
    target.reset();
  }
  std::free(real);
  if (!target) return std::nullopt;
  // realpath has already followed every link, so this lstat examines the final folder itself,
  // whose owner must be the effective user.
  if (::lstat(target->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  return target;
}

void remove_empty_folder(const Path& dir) noexcept {
  // rmdir takes only an empty folder and never follows a link.
  (void)::rmdir(dir.c_str());
}

}  // namespace qv::platform
