/*
 * Implements a move-only owner of one socket descriptor. connect_loopback and connected_pair
 * create the descriptor, read_some, write_some and write_all move bytes through it, and close or
 * the destructor release it. An fd_ of -1 marks an empty stream: every I/O call checks it first
 * and answers EBADF's text. Moves hand the descriptor over and leave the source at -1, so each
 * descriptor is closed exactly once. Failures become the operating system's text for the errno
 * value.
 */
#include "platform/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>

namespace qv::platform {
namespace {

// Turns an errno value into the system's description, for example ECONNREFUSED into "Connection
// refused".
std::string os_error(int err) { return std::system_category().message(err); }

}  // namespace

std::expected<TcpStream, std::string> TcpStream::connect_loopback(std::uint16_t port) {
  TcpStream s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd_ < 0) return std::unexpected(os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    if (err == EINTR) {
      // The connection goes on in the background after an interruption;
      // wait for its outcome rather than connecting a second time.
      pollfd p{s.fd_, POLLOUT, 0};
      // Writability means the pending connect has finished, whether it succeeded or failed; poll
      // is retried while it is itself interrupted.
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      // SO_ERROR holds the connect's outcome, 0 meaning connected; if getsockopt fails, its own
      // errno is reported instead.
      if (::getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0) return s;
    }
    return std::unexpected(os_error(err));
  }
  return s;
}

std::expected<std::pair<TcpStream, TcpStream>, std::string> TcpStream::connected_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(os_error(errno));
  }
  return std::pair<TcpStream, TcpStream>(TcpStream(fds[0]), TcpStream(fds[1]));
}

TcpStream::TcpStream(TcpStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  // Without this guard a self-move would close the descriptor and then copy back the -1 that close
  // left.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::expected<void, std::string> TcpStream::set_receive_timeout(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  // A negative timeout becomes 0, which for SO_RCVTIMEO waits forever. For example, 1500 ms gives
  // tv_sec 1 and tv_usec 500000.
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

std::expected<std::size_t, std::string> TcpStream::read_some(std::span<std::uint8_t> out) {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  // Returns before recv, so an empty buffer answers 0, just as end of stream does.
  if (out.empty()) return 0;
  for (;;) {
    const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // SO_RCVTIMEO expiring shows as "try again"; say what it is.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(os_error(ETIMEDOUT));
    // A read on a stream already shut down is the stream's end.
    if (errno == ESHUTDOWN) return 0;
    return std::unexpected(os_error(errno));
  }
}

std::expected<std::size_t, std::string> TcpStream::write_some(std::span<const std::uint8_t> data) {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

std::expected<void, std::string> TcpStream::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const auto n = write_some(data);
    if (!n) return std::unexpected(n.error());
    // A send that moves nothing would otherwise loop forever on the same bytes.
    if (*n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    // Drops what was sent: 10 bytes with 4 accepted leaves 6 for the next call. An empty span ends
    // the loop at once and succeeds.
    data = data.subspan(*n);
  }
  return {};
}

}  // namespace qv::platform
