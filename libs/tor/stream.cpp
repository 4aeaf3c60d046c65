#include "tor/stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::tor {

namespace detail {
std::string system_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be `buf`.
  return std::string(strerror_r(err, buf, sizeof buf));
}
}  // namespace detail

namespace {
std::unexpected<std::string> sys_error(int err) {
  return std::unexpected(detail::system_error_text(err));
}
}  // namespace

std::expected<void, std::string> write_all(Stream& stream, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const auto n = stream.write_some(data);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(std::string(kWriteError));
    data = data.subspan(*n);
  }
  return {};
}

std::expected<void, std::string> read_exact(Stream& stream, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const auto n = stream.read_some(out);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(std::string(kFillError));
    out = out.subspan(*n);
  }
  return {};
}

std::expected<std::unique_ptr<SocketStream>, std::string> SocketStream::connect_loopback(
    std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sys_error(errno);
  auto stream = std::make_unique<SocketStream>(fd);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return stream;
  if (errno != EINTR && errno != EINPROGRESS) return sys_error(errno);

  // Interrupted: the connection goes on in the background; wait for its
  // outcome rather than connecting a second time.
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    const int r = ::poll(&p, 1, -1);
    if (r > 0) break;
    if (r < 0 && errno != EINTR) return sys_error(errno);
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return sys_error(errno);
  if (err != 0) return sys_error(err);
  return stream;
}

SocketStream::~SocketStream() { close(); }

void SocketStream::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::expected<std::size_t, std::string> SocketStream::write_some(
    std::span<const std::uint8_t> data) {
  if (fd_ < 0) return sys_error(EBADF);
  for (;;) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return sys_error(errno);
  }
}

std::expected<std::size_t, std::string> SocketStream::read_some(std::span<std::uint8_t> out) {
  if (fd_ < 0) return sys_error(EBADF);
  if (out.empty()) return 0;
  for (;;) {
    const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    // SO_RCVTIMEO expiring shows as "would block"; report it as the
    // time-out it is.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return sys_error(ETIMEDOUT);
    // A read on a stream already shut down is the stream's end.
    if (errno == ESHUTDOWN) return 0;
    if (errno != EINTR) return sys_error(errno);
  }
}

std::expected<void, std::string> SocketStream::set_receive_timeout(
    std::chrono::milliseconds timeout) {
  if (fd_ < 0) return sys_error(EBADF);
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return sys_error(errno);
  return {};
}

}  // namespace qv::tor
