/*
 * Runs a SOCKS5 CONNECT over a Stream in four steps, each waiting for its reply before the next: a
 * greeting offering only the user-name method, authentication with the user name sent twice, a
 * CONNECT naming the host as a domain, and reading past the bound address. socks5_connect_with
 * opens the loopback socket and sets the receive time-out before the handshake so every read is
 * bounded. It closes the stream on any failure. socks5_connect is that call with
 * kSocksReceiveTimeout.
 */
#include "tor/socks5.hpp"

#include <array>
#include <vector>

namespace qv::tor {
namespace {

constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kMethodUserPassword = 0x02;
constexpr std::uint8_t kAuthVersion = 0x01;
constexpr std::uint8_t kCmdConnect = 0x01;
constexpr std::uint8_t kAtypIPv4 = 0x01;
constexpr std::uint8_t kAtypDomain = 0x03;
constexpr std::uint8_t kAtypIPv6 = 0x04;

// Two received bytes as "[a, b]", in decimal.
std::string pair_text(const std::array<std::uint8_t, 2>& b) {
  // For example, bytes 5 and 255 give "[5, 255]".
  return "[" + std::to_string(b[0]) + ", " + std::to_string(b[1]) + "]";
}

// The unexpected value converts to any expected<T, std::string>, so one helper serves every return
// type here.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

namespace detail {

std::expected<void, std::string> socks5_handshake(Stream& stream, std::string_view host,
                                                  std::uint16_t port, std::string_view user_name) {
  // Greeting: one method offered, user name and password.
  const std::array<std::uint8_t, 3> greeting{kVersion, 1, kMethodUserPassword};
  // write_all and read_exact return the same expected<void, std::string> as this function, so
  // their errors pass straight through.
  if (auto w = write_all(stream, greeting); !w) return w;
  std::array<std::uint8_t, 2> choice{};
  if (auto r = read_exact(stream, choice); !r) return r;
  // Any other answer, including a refusal of every method, ends the exchange, so no stream is
  // handed out without isolation.
  if (choice[0] != kVersion || choice[1] != kMethodUserPassword) {
    return fail("SOCKS kullanıcı/parola yöntemi reddedildi: " + pair_text(choice) +
                " — devre izolasyonu YOK");
  }

  // The length travels in one byte, which bounds the name to 255; an empty name is refused as
  // well.
  if (user_name.empty() || user_name.size() > 255) {
    return fail("izolasyon kimliği 1..255 bayt olmalı");
  }
  // The user name is also the password.
  std::vector<std::uint8_t> auth;
  // One version byte, plus a length byte and the name for each of the two fields: "ab" gives 01 02
  // 'a' 'b' 02 'a' 'b', seven bytes.
  auth.reserve(3 + 2 * user_name.size());
  auth.push_back(kAuthVersion);
  for (int twice = 0; twice < 2; ++twice) {
    auth.push_back(static_cast<std::uint8_t>(user_name.size()));
    auth.insert(auth.end(), user_name.begin(), user_name.end());
  }
  if (auto w = write_all(stream, auth); !w) return w;
  std::array<std::uint8_t, 2> status{};
  if (auto r = read_exact(stream, status); !r) return r;
  // Only the status byte decides; the version byte of the reply is not checked.
  if (status[1] != 0) return fail("SOCKS kimlik doğrulaması reddedildi: " + pair_text(status));

  // The domain length is also a single byte.
  if (host.size() > 255) return fail("host adı çok uzun");
  std::vector<std::uint8_t> connect{kVersion, kCmdConnect, 0x00, kAtypDomain,
                                    static_cast<std::uint8_t>(host.size())};
  connect.insert(connect.end(), host.begin(), host.end());
  // Port 443 is 0x01BB and goes out as 0x01 then 0xBB.
  connect.push_back(static_cast<std::uint8_t>(port >> 8));  // big-endian, as RFC 1928 has it
  connect.push_back(static_cast<std::uint8_t>(port & 0xFF));
  if (auto w = write_all(stream, connect); !w) return w;

  // Version, reply code, reserved byte and address type; what follows depends on the address type.
  std::array<std::uint8_t, 4> reply{};
  if (auto r = read_exact(stream, reply); !r) return r;
  if (reply[1] != 0) return fail("SOCKS CONNECT reddi rep=" + std::to_string(reply[1]));
  // Address length plus two port bytes; a domain of length 10 leaves 12 bytes to read.
  std::size_t bound = 0;
  switch (reply[3]) {
    case kAtypIPv4:
      bound = 4 + 2;
      break;
    case kAtypDomain: {
      std::array<std::uint8_t, 1> len{};
      if (auto r = read_exact(stream, len); !r) return r;
      bound = std::size_t{len[0]} + 2;
      break;
    }
    case kAtypIPv6:
      bound = 16 + 2;
      break;
    default:
      return fail("bilinmeyen ATYP " + std::to_string(reply[3]));
  }
  // 257 covers the longest case, a 255-byte domain plus the port; IPv4 needs 6 and IPv6 18.
  std::array<std::uint8_t, 257> discard{};
  // The bound address is read to its end so that the next byte on the stream is the first from the
  // target.
  return read_exact(stream, std::span(discard).first(bound));
}

std::expected<StreamPtr, std::string> socks5_connect_with(
    std::uint16_t socks_port, std::string_view host, std::uint16_t port, std::string_view user_name,
    std::chrono::milliseconds receive_timeout) {
  auto opened = SocketStream::connect_loopback(socks_port);
  if (!opened) return std::unexpected(opened.error());
  StreamPtr stream = std::move(*opened);
  // Set before the handshake so that a proxy that never answers ends in a time-out error instead
  // of a read that waits forever.
  if (auto t = stream->set_receive_timeout(receive_timeout); !t) {
    stream->close();
    return std::unexpected(t.error());
  }
  if (auto h = socks5_handshake(*stream, host, port, user_name); !h) {
    stream->close();
    return std::unexpected(h.error());
  }
  // On success the stream stays open with the handshake's receive time-out still in force.
  return stream;
}

}  // namespace detail

std::expected<StreamPtr, std::string> socks5_connect(std::uint16_t socks_port,
                                                     std::string_view host, std::uint16_t port,
                                                     std::string_view user_name) {
  return detail::socks5_connect_with(socks_port, host, port, user_name, kSocksReceiveTimeout);
}

}  // namespace qv::tor
