#pragma once
// Tor's control port: finding it, SAFECOOKIE authentication, the reply
// grammar, waiting for bootstrap and learning the SOCKS port.
//
// A control connection lives for one bring-up on one thread: opened, used
// for the bootstrap wait and the port query, then dropped (which closes it).
// The cookie is held in a wiping buffer and never appears in an error text.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "platform/tcp.hpp"
#include "tor/stream.hpp"

namespace qv::tor {

using platform::Path;

// One reply: the status of its final line (0 when that line's first three
// characters are not a decimal number) and the texts of all its lines.
struct ControlReply {
  std::uint16_t code = 0;
  std::vector<std::string> lines;
};

// The longest reply line and the longest whole reply we read from the
// control port. Tor's replies to what we ask (AUTHCHALLENGE, AUTHENTICATE,
// the bootstrap phase, the SOCKS listeners) are a few hundred bytes; even
// its largest replies to any controller (a network-status document or the
// list of every circuit as a data block) come in lines of a few hundred
// bytes, and a client's replies stay far below a megabyte. Anything past
// these sizes is not Tor, and reading on would let the other end of the
// port fill our memory.
inline constexpr std::size_t kMaxControlLineBytes = 64 * 1024;
inline constexpr std::size_t kMaxControlReplyBytes = 1024 * 1024;

// A control connection with an 8192-byte read buffer. Made authenticated by
// open_tor_control; the public constructors wrap any connected stream (tests
// speak to scripted servers and fuzz targets to memory through them).
class TorControl {
 public:
  explicit TorControl(platform::TcpStream stream)
      : stream_(std::make_unique<SocketStream>(std::move(stream))) {}
  explicit TorControl(StreamPtr stream) noexcept : stream_(std::move(stream)) {}

 private:
  friend std::expected<std::optional<std::string>, std::string> read_control_line(TorControl&);
  friend std::expected<ControlReply, std::string> control_command(TorControl&, std::string_view);

  StreamPtr stream_;
  std::array<std::uint8_t, 8192> buf_{};
  std::size_t pos_ = 0, len_ = 0;
};

// One reply line including its line end ("\n"; the last bytes before the
// connection closed may come without one), none at the end of the stream,
// or the system's error text (a receive time-out included). A line longer
// than kMaxControlLineBytes (its line end counted) fails with "kontrol
// yanıtında çok uzun satır (64 KiB üstü)" and closes the connection, since
// the rest of that line would otherwise read as the next line.
std::expected<std::optional<std::string>, std::string> read_control_line(TorControl& control);

// Sends `command` and "\r\n", then reads the reply (see ReplyAssembler).
// Errors: "kontrol portu kapandı" when Tor closes the connection, "veri
// bloğu yarıda" when it closes inside a data block, "kontrol yanıtı UTF-8
// değil" for a line that is not UTF-8, the error of read_control_line for
// a line that is too long, "kontrol yanıtı çok uzun (1 MiB üstü)" when the
// lines of one reply add up to more than kMaxControlReplyBytes (the
// connection is then closed), or the system's text.
std::expected<ControlReply, std::string> control_command(TorControl& control,
                                                         std::string_view command);

// Finds Tor's control port through the control_port file in `data_dir`,
// connects to it on 127.0.0.1 and authenticates with SAFECOOKIE, checking
// that the other end knows the cookie before proving that we do. All waiting
// (for the file, the connection and the cookie, every 300 ms) is bounded by
// `limit` (the bring-up passes 60 s). Errors, in the order they can arise:
// "control_port dosyası okunamadı"; the connection error; "control_auth_cookie
// okunamadı"; "RNG: " and the generator's text; the errors of
// control_command; "AUTHCHALLENGE reddedildi: {code} {lines}"; "SERVERHASH
// yok"; "SERVERNONCE yok"; "kontrol portundaki taraf cookie'yi BİLMİYOR —
// sahte tor?" (then AUTHENTICATE is never sent); "AUTHENTICATE reddedildi:
// {code} {lines}". The connection is closed on every failure.
std::expected<TorControl, std::string> open_tor_control(const Path& data_dir,
                                                        std::chrono::milliseconds limit);

// Asks "GETINFO status/bootstrap-phase" every 500 ms until the reply holds
// "PROGRESS=100" or "TAG=done" (done), or until a reply arrives after
// `limit` has passed: "bootstrap zaman aşımı; son: {}" with that reply's
// lines joined by blanks. At least one query is made; command errors come
// back as they are.
std::expected<void, std::string> wait_bootstrap(TorControl& control,
                                                std::chrono::milliseconds limit);

// Asks "GETINFO net/listeners/socks" and reads the first port named there.
// Errors: "GETINFO reddedildi: {code}" for a code other than 250, "SOCKS
// portu okunamadı: {joined reply}" when no port (or port 0) is named. Never
// answers 0.
std::expected<std::uint16_t, std::string> query_socks_port(TorControl& control);

// The bytes of the hexadecimal value right after the first `key` in `text`
// (the longest run of hex digits of either case); none when the key is
// missing or the run has an odd length; empty when no digit follows.
std::optional<std::vector<std::uint8_t>> find_reply_value(std::string_view text,
                                                          std::string_view key);

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

namespace detail {

// The answer of open_tor_control and wait_bootstrap when their stop token
// was triggered: they look at it before every wait and during it, so a wipe
// that stops a start is not kept waiting for a tor that is still coming up.
// (A read waiting on a reply ends when the tor at the other end is killed.)
inline constexpr std::string_view kStopped = "durduruldu";

// The answer of open_tor_control and wait_bootstrap when the tor they wait
// for has ended: no control port or bootstrap will ever come from it.
inline constexpr std::string_view kTorEnded = "tor kapandı";

// Asked before every wait of the control steps: true once the tor being
// waited for has ended. An empty one is never asked.
using TorEndedCheck = std::function<bool()>;

// The waits of the control steps; the production values are the defaults.
struct ControlTiming {
  std::chrono::milliseconds retry{300};              // control_port, connect, cookie
  std::chrono::milliseconds receive_timeout{30000};  // each reply
  std::chrono::milliseconds bootstrap_poll{500};
};

// Fills the 32-byte client nonce, or answers the generator's error text.
using NonceSource = std::function<std::expected<void, std::string>(std::span<std::uint8_t, 32>)>;

// open_tor_control with its waits and nonce source passed in, a stop
// token and a check of the tor's end: once the token is triggered, the
// next wait (or the one under way) ends the call with kStopped; once the
// check says the tor has ended, the next wait ends it with kTorEnded.
std::expected<TorControl, std::string> open_tor_control(
    const Path& data_dir, std::chrono::milliseconds limit, const ControlTiming& timing,
    const NonceSource& nonce, std::stop_token stop = {}, const TorEndedCheck& tor_ended = {});

// wait_bootstrap with its poll interval, a stop token and a check of the
// tor's end (kStopped and kTorEnded, as above, checked before every query).
std::expected<void, std::string> wait_bootstrap(TorControl& control,
                                                std::chrono::milliseconds limit,
                                                std::chrono::milliseconds poll,
                                                std::stop_token stop = {},
                                                const TorEndedCheck& tor_ended = {});

// Waits `d`, or less when `stop` is triggered first: false then (also when
// it was triggered before the call), true when the whole time passed.
bool pause_unless_stopped(std::chrono::milliseconds d, const std::stop_token& stop);

// Collects the lines of one reply as they are read. A line (its line end
// included) goes to feed(); trailing CR and LF are removed, then:
//  - inside a data block: a line that is exactly "." ends the block (not
//    kept); any other line is kept unchanged;
//  - a line shorter than 4 bytes is kept whole;
//  - by its fourth byte: "-" keeps the rest, "+" keeps the rest and starts a
//    data block, " " keeps the rest, takes the code from the first three
//    bytes and completes the reply; anything else keeps the whole line.
class ReplyAssembler {
 public:
  // True when the reply is complete. Error: "kontrol yanıtı UTF-8 değil".
  std::expected<bool, std::string> feed(std::string_view raw_line);
  // The error for a connection that ended before the reply was complete.
  std::string end_of_stream_error() const;
  ControlReply take() { return std::move(reply_); }

 private:
  ControlReply reply_;
  bool in_data_block_ = false;
};

// A decimal u16: digits with an optional leading "+", at most 65535.
std::optional<std::uint16_t> parse_u16(std::string_view text);

// The port in the text of a control_port file: the first trimmed line that
// starts with "PORT=", the part after its last ":" read by parse_u16.
std::optional<std::uint16_t> parse_control_port_file(std::string_view text);

// The first port named in the joined reply to "GETINFO net/listeners/socks"
// (0 when the first readable word names port 0).
std::optional<std::uint16_t> parse_socks_listeners(std::string_view joined);

// Lines of a reply as a list for error texts: ["a", "b"].
std::string format_reply_lines(const std::vector<std::string>& lines);

// The reply's lines joined by single blanks.
std::string join_reply(const ControlReply& reply);

}  // namespace detail
}  // namespace qv::tor
