#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace qv::platform {
namespace {

std::string os_error(int err) { return std::system_category().message(err); }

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

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  return tmp;
}

namespace detail {

const DurableFileOps& system_durable_file_ops() noexcept { return kSystemOps; }

std::expected<void, std::string> write_file_atomic_using(const DurableFileOps& ops,
                                                         const std::filesystem::path& target,
                                                         std::span<const std::uint8_t> data) {
  const std::filesystem::path tmp = temp_path_for(target);
  int fd = open_retrying(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

  // Every failure before the rename ends here: the target has not been
  // touched, and the temporary file goes away with whatever it holds.
  const auto fail = [&](std::string error) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    (void)::unlink(tmp.c_str());
    return std::unexpected(std::move(error));
  };

  if (fd < 0) return fail(os_error(errno));
  // open() applies its mode only to a file it creates; a leftover temporary
  // file keeps its rights otherwise, and the rename would pass them on.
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
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const int dir = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)ops.flush(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace detail

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> data) {
  return detail::write_file_atomic_using(kSystemOps, target, data);
}

bool remove_temp_file(const std::filesystem::path& target) noexcept {
  try {
    const std::filesystem::path tmp = temp_path_for(target);
    struct stat st {};
    if (::lstat(tmp.c_str(), &st) != 0) return false;
    return ::unlink(tmp.c_str()) == 0;
  } catch (...) {
    return false;  // the path could not even be formed
  }
}

}  // namespace qv::platform
