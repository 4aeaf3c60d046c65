/*
 * Turns the partial reads and writes of any Stream into whole ones, and opens SocketStream's
 * loopback connection.
 */
#include "tor/stream.hpp"

namespace qv::tor {

std::expected<void, std::string> write_all(Stream& stream, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const auto n = stream.write_some(data);
    if (!n) return std::unexpected(n.error());
    // Without this error, a write that sends nothing would leave the loop spinning forever.
    if (*n == 0) return std::unexpected(std::string(kWriteError));
    data = data.subspan(*n);
  }
  return {};
}

std::expected<void, std::string> read_exact(Stream& stream, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const auto n = stream.read_some(out);
    if (!n) return std::unexpected(n.error());
    // A read of zero bytes means the peer ended the stream.
    if (*n == 0) return std::unexpected(std::string(kFillError));
    out = out.subspan(*n);
  }
  return {};
}

std::expected<std::unique_ptr<SocketStream>, std::string> SocketStream::connect_loopback(
    std::uint16_t port) {
  auto tcp = platform::TcpStream::connect_loopback(port);
  if (!tcp) return std::unexpected(tcp.error());
  return std::make_unique<SocketStream>(std::move(*tcp));
}

}  // namespace qv::tor
