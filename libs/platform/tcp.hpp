#pragma once
// A small TCP client for the local machine (Tor's control and SOCKS ports).
//
// Blocking sockets with a receive time-out; writes never raise SIGPIPE and
// sockets never leak into child processes. Error texts are the operating
// system's description of the failure.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

namespace qv::platform {

class TcpStream {
 public:
  // Connects to 127.0.0.1 at `port`. Error: the system's text (for example
  // "Connection refused").
  static std::expected<TcpStream, std::string> connect_loopback(std::uint16_t port);

  // Two streams connected to each other (a local socket pair): a peer for
  // tests that drive one end of a protocol by hand.
  static std::expected<std::pair<TcpStream, TcpStream>, std::string> connected_pair();

  TcpStream() noexcept = default;
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  bool is_open() const noexcept { return fd_ >= 0; }

  // Every later read that waits longer than `timeout` fails with the
  // system's time-out text ("Connection timed out"). Zero waits forever.
  std::expected<void, std::string> set_receive_timeout(std::chrono::milliseconds timeout);

  // Reads what is there, at most out.size() bytes, waiting for at least one.
  // 0 means the other side closed the connection (or `out` is empty).
  std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out);

  // Sends a prefix of `data` and returns its length, continuing after an
  // interruption; never raises SIGPIPE.
  std::expected<std::size_t, std::string> write_some(std::span<const std::uint8_t> data);

  // Writes all of `data`.
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> data);

  // Closes the connection; the object is then empty. Also done on drop.
  void close() noexcept;

 private:
  explicit TcpStream(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qv::platform
