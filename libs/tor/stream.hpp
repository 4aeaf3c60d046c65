#pragma once
// One TCP stream of a relay request: the small interface that the SOCKS5
// client and the relay requests are written over, its POSIX socket form,
// and the exact reads and whole writes that every message goes through.
//
// Error texts are what the page finally shows behind a request's prefix: the
// operating system's description of a failure ("Connection refused",
// "Connection timed out", "Connection reset by peer"), or one of the two
// fixed texts below when the other side ends the stream early or a write
// sends nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/tcp.hpp"

namespace qv::tor {

// The peer ended the stream before the expected bytes arrived.
inline constexpr std::string_view kFillError = "failed to fill whole buffer";
// A write sent zero bytes.
inline constexpr std::string_view kWriteError = "failed to write whole buffer";

class Stream {
 public:
  virtual ~Stream() = default;

  // Sends a prefix of `data` and returns its length (0 when nothing could
  // be sent), or the system's error text.
  virtual std::expected<std::size_t, std::string> write_some(
      std::span<const std::uint8_t> data) = 0;
  // Waits for at least one byte and returns how many were read into `out`;
  // 0 when the peer ended the stream. A receive time-out that expires is an
  // error ("Connection timed out").
  virtual std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) = 0;
  // Every later read waits at most `timeout`; zero waits forever.
  virtual std::expected<void, std::string> set_receive_timeout(
      std::chrono::milliseconds timeout) = 0;
  // Ends the stream; later reads and writes fail. Also done on drop.
  virtual void close() noexcept = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

// Sends all of `data`, continuing partial writes; a write of zero bytes is
// kWriteError.
std::expected<void, std::string> write_all(Stream& stream, std::span<const std::uint8_t> data);
// Fills all of `out`, continuing short reads; the peer ending the stream
// first is kFillError.
std::expected<void, std::string> read_exact(Stream& stream, std::span<std::uint8_t> out);

// A stream over a TCP connection it owns (the platform's socket: close-on-
// exec, writes that never raise SIGPIPE, reads and writes continued after a
// signal interrupts them).
class SocketStream final : public Stream {
 public:
  // Opens a TCP connection to 127.0.0.1 at `port`. Error: the system's text.
  static std::expected<std::unique_ptr<SocketStream>, std::string> connect_loopback(
      std::uint16_t port);
  // Takes over a connected stream (tests hand in one end of a connected pair).
  explicit SocketStream(platform::TcpStream tcp) noexcept : tcp_(std::move(tcp)) {}

  std::expected<std::size_t, std::string> write_some(std::span<const std::uint8_t> data) override {
    return tcp_.write_some(data);
  }
  std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) override {
    return tcp_.read_some(out);
  }
  std::expected<void, std::string> set_receive_timeout(std::chrono::milliseconds timeout) override {
    return tcp_.set_receive_timeout(timeout);
  }
  void close() noexcept override { tcp_.close(); }

  bool is_open() const noexcept { return tcp_.is_open(); }

 private:
  platform::TcpStream tcp_;
};

}  // namespace qv::tor
