/*
 * Whole-file reads, atomic owner-only writes, folder creation and checks of folder ownership,
 * built on POSIX calls. read_regular_file opens without following or waiting, checks the type and
 * size of what it opened, then reads it into a buffer that grows up to the cap; read_file only
 * strips its error to the text. Folder creation passes through the wipe gate, and the two folder
 * checks share check_own_dir for the folder itself, with check_private_dir adding a check of the
 * parent.
 */
#include "platform/files.hpp"

#include "platform/durable_file.hpp"
#include "platform/wipe_gate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace qv::platform {
namespace {

std::string files_os_error(int err) { return std::system_category().message(err); }

// Closes a descriptor on every path out of a function.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<std::vector<std::uint8_t>, FileReadError> read_regular_file(const Path& file,
                                                                          std::size_t max_bytes) {
  // `missing` is set only when the caller passes true; oversized sets too_large.
  const auto failed = [](std::string text, bool missing = false) {
    return std::unexpected(FileReadError{missing, std::move(text)});
  };
  const auto oversized = [](std::string text) {
    return std::unexpected(FileReadError{false, std::move(text), true});
  };
  Fd f;
  // Without O_NONBLOCK, opening a FIFO put where a file should be would wait
  // for a writer that never comes; it changes nothing for a regular file.
  // O_NOFOLLOW keeps a link planted at the file from leading elsewhere.
  do {
    f.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  } while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0) {
    const int err = errno;
    struct stat lst {};
    // With O_NOFOLLOW, ELOOP means the last component is a link; lstat confirms this before the
    // link text is used, and otherwise the system's text for ELOOP is returned.
    if (err == ELOOP && ::lstat(file.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      return failed(file.string() + " bir sembolik bağlantı (izlenmez)");
    }
    return failed(files_os_error(err), err == ENOENT);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return failed(files_os_error(errno));
  if (S_ISDIR(st.st_mode)) return failed(files_os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return failed(file.string() + " bir dosya değil");
  const auto too_big = [&] {
    return file.string() + " çok büyük (en çok " + std::to_string(max_bytes) + " bayt)";
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return oversized(too_big());

  // Sized from the file's length up front, so a small secret (a cookie) is
  // read without reallocations leaving copies behind; a file that grows
  // meanwhile is still read to its end, as long as it stays within the cap.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size) + 1);
  // The buffer holds one byte past st_size, so a read at end of file returns 0 before any growth.
  // With max 10, a 4-byte file gives a 5-byte buffer: one read of 4, then 0.
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      // Growth is capped at max_bytes+1, so a full buffer larger than the cap means the file went
      // past it. With max 10, a file grown to 12 fills 5, grows to 10, grows to 11, fills 11 and
      // is refused here.
      if (used > max_bytes) {
        ::explicit_bzero(out.data(), out.size());
        return oversized(too_big());
      }
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::read(f.fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(files_os_error(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // Keeps the result within the cap after the loop ends.
  if (used > max_bytes) {
    ::explicit_bzero(out.data(), out.size());
    return oversized(too_big());
  }
  // Shrinks to the bytes actually read, dropping the spare byte.
  out.resize(used);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> read_file(const Path& file,
                                                                std::size_t max_bytes) {
  // The `missing` and `too_large` flags are dropped, and only the text is kept.
  auto read = read_regular_file(file, max_bytes);
  if (!read) return std::unexpected(std::move(read.error().text));
  return std::move(*read);
}

std::expected<void, std::string> write_private_file(const Path& file,
                                                    std::span<const std::uint8_t> data) {
  return write_file_atomic(file, data);
}

std::expected<void, std::string> create_private_dirs(const Path& dir) {
  if (dir.empty()) return std::unexpected(files_os_error(ENOENT));
  // A refused ticket passes its text on unchanged; a granted one is held until the function
  // returns.
  auto ticket = begin_account_write();
  if (!ticket) return std::unexpected(std::move(ticket.error()));
  Path prefix;
  // Builds the path one component at a time: "/a/b" skips "/", then creates "/a" and "/a/b". An
  // empty part from a trailing slash is skipped.
  for (const auto& part : dir) {
    prefix /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    // EEXIST is accepted for any existing entry, folder or not; the final stat decides whether
    // `dir` itself is a folder.
    if (err != EEXIST) return std::unexpected(files_os_error(err));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(files_os_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(files_os_error(ENOTDIR));
  return {};
}

std::expected<void, std::string> check_own_dir(const Path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(files_os_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " bir klasör değil");
  if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + " başka bir kullanıcıya ait");
  // Only a folder that grants group or other bits is changed; one already at 0700 or narrower is
  // left as it is.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(files_os_error(errno));
  }
  return {};
}

std::expected<void, std::string> check_private_dir(const Path& dir) {
  if (auto own = check_own_dir(dir); !own) return own;

  std::error_code ec;
  // Made absolute so that a relative name such as "b" still has a parent to examine.
  Path self = std::filesystem::absolute(dir, ec).lexically_normal();
  if (ec) return std::unexpected(ec.message());
  if (!self.has_filename()) self = self.parent_path();  // "a/b/" names b
  const Path parent = self.parent_path();
  struct stat pst {};
  if (::stat(parent.c_str(), &pst) != 0) return std::unexpected(files_os_error(errno));
  // A root-owned parent passes, so a system folder such as /tmp (root, 1777, sticky) is accepted,
  // while a group-writable parent without the sticky bit is refused.
  const bool owner_ok = pst.st_uid == ::geteuid() || pst.st_uid == 0;
  const bool others_write = (pst.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!owner_ok || (others_write && (pst.st_mode & S_ISVTX) == 0)) {
    return std::unexpected(dir.string() + " başkalarının değiştirebildiği bir klasörün içinde");
  }
  return {};
}

void remove_file_quietly(const Path& file) noexcept { (void)::unlink(file.c_str()); }

// Unlike the lstat calls in erase.cpp, stat here follows links.
bool is_plain_file(const Path& file) noexcept {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const Path& file) noexcept {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0;
}

}  // namespace qv::platform
