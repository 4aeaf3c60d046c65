#pragma once
// SOCKS5 client (RFC 1928) with user-name and password authentication
// (RFC 1929), for Tor's SOCKS port on the local machine.
//
// The credentials are not for secrecy: Tor puts streams that present
// different credentials on different circuits, and the caller chooses the
// user name (also sent as the password) so that unrelated requests never
// share one. Only the user-name method is offered, so a proxy that refuses
// it yields no stream at all rather than a stream without isolation.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tor/stream.hpp"

namespace qv::tor {

// The receive time-out of the whole exchange (Tor may take this long to
// build a circuit before it answers the CONNECT).
inline constexpr std::chrono::milliseconds kSocksReceiveTimeout{30000};

// Opens a stream to `host`:`port` (the host sent as a domain name) through
// the SOCKS port on 127.0.0.1. The returned stream still has the 30000 ms
// receive time-out; callers set their own before a request. Errors (the
// stream is closed on every one):
//   the system's text            connecting, setting the time-out, a read or write
//   "failed to fill whole buffer" the proxy ended the stream early
//   "SOCKS kullanıcı/parola yöntemi reddedildi: [a, b] — devre izolasyonu YOK"
//   "izolasyon kimliği 1..255 bayt olmalı"   (checked after the greeting)
//   "SOCKS kimlik doğrulaması reddedildi: [a, b]"
//   "host adı çok uzun"                      (more than 255 bytes)
//   "SOCKS CONNECT reddi rep=N"
//   "bilinmeyen ATYP N"
// Nothing is retried here.
std::expected<StreamPtr, std::string> socks5_connect(std::uint16_t socks_port,
                                                     std::string_view host, std::uint16_t port,
                                                     std::string_view user_name);

namespace detail {

// socks5_connect with the receive time-out given, so tests of a silent proxy
// finish in milliseconds.
std::expected<StreamPtr, std::string> socks5_connect_with(
    std::uint16_t socks_port, std::string_view host, std::uint16_t port, std::string_view user_name,
    std::chrono::milliseconds receive_timeout);

// The exchange after the connection is open: greeting, authentication,
// CONNECT and its reply, read to the end of the bound address. Leaves the
// stream open either way; socks5_connect closes it on failure.
std::expected<void, std::string> socks5_handshake(Stream& stream, std::string_view host,
                                                  std::uint16_t port, std::string_view user_name);

}  // namespace detail
}  // namespace qv::tor
