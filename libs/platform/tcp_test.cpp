/*
 * Tests TcpStream against a listening socket on a system-chosen loopback port, serving the other
 * end by hand with raw socket calls. They cover an echoed message read back in small pieces up to
 * end of stream, a receive timeout, a refused port, an empty stream, and writes to a peer that has
 * gone.
 */
#include "platform/tcp.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace qv::platform {
namespace {

// A listening socket on 127.0.0.1 with a port the system picked.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so bind lets the system pick a free one, which getsockname then reads
    // back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int accept() { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

std::span<const std::uint8_t> as_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Tcp, RoundTripAndEndOfStream) {
  Listener l;
  std::thread server([&] {
    const int c = l.accept();
    char buf[16];
    // The server echoes a single recv and then closes, so the client sees end of stream after the
    // echo.
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    ::send(c, buf, static_cast<std::size_t>(n), 0);  // echo, then close
    ::close(c);
  });
  auto s = TcpStream::connect_loopback(l.port);
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->write_all(as_span("PROTOCOLINFO")));
  std::string got;
  std::array<std::uint8_t, 4> buf{};  // small, so several reads are needed
  for (;;) {
    // Twelve bytes through a 4-byte buffer take at least three reads, then 0 once the server has
    // closed.
    auto n = s->read_some(buf);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  server.join();
  EXPECT_EQ(got, "PROTOCOLINFO");
}

TEST(Tcp, ReceiveTimeoutFailsWithTheSystemsTimeoutText) {
  Listener l;
  auto s = TcpStream::connect_loopback(l.port);
  ASSERT_TRUE(s);
  // The accepted descriptor stays open, so the read waits for data and does not see end of stream.
  const int c = l.accept();  // accepted, never answers
  ASSERT_TRUE(s->set_receive_timeout(std::chrono::milliseconds(150)));
  std::array<std::uint8_t, 8> buf{};
  const auto t0 = std::chrono::steady_clock::now();
  auto n = s->read_some(buf);
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "Connection timed out");
  // The lower bound allows 10 ms of slack on the 150 ms timeout; the upper bound catches a read
  // that never timed out.
  EXPECT_GE(waited, std::chrono::milliseconds(140));
  EXPECT_LT(waited, std::chrono::seconds(5));
  ::close(c);
}

TEST(Tcp, ClosedPortAndClosedStream) {
  std::uint16_t port;
  {
    Listener l;
    port = l.port;
  }
  auto s = TcpStream::connect_loopback(port);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Connection refused");

  TcpStream empty;
  EXPECT_FALSE(empty.is_open());
  std::array<std::uint8_t, 1> b{};
  // A default-constructed stream has no descriptor, so both calls fail with EBADF's text.
  EXPECT_FALSE(empty.read_some(b));
  EXPECT_FALSE(empty.write_all(b));
}

TEST(Tcp, WriteToAPeerThatLeftIsAnErrorNotASignal) {
  Listener l;
  auto s = TcpStream::connect_loopback(l.port);
  ASSERT_TRUE(s);
  ::close(l.accept());
  // The first write may still be accepted by the kernel; a later one fails
  // with EPIPE, which must come back as an error instead of killing us.
  const std::string chunk(65536, 'x');
  bool failed = false;
  // At most 50 writes of 64 KiB each; the loop stops at the first failure.
  for (int i = 0; i < 50 && !failed; ++i) failed = !s->write_all(as_span(chunk));
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace qv::platform
