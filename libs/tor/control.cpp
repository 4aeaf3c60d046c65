/*
 * Speaks Tor's control protocol over a loopback TCP stream. read_control_line cuts the stream into
 * lines through the buffer inside TorControl. control_command sends one command and feeds lines to
 * ReplyAssembler until a final "NNN " line arrives. open_tor_control reads the port and cookie
 * files, connects, and authenticates with SAFECOOKIE, checking the server's HMAC before sending
 * its own; wait_bootstrap and query_socks_port then issue GETINFO on that connection. Hitting a
 * line or reply limit closes the stream so later commands cannot read leftovers.
 */
#include "tor/control.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "crypto/bytes.hpp"
#include "crypto/hash.hpp"
#include "crypto/secret.hpp"
#include "platform/fatal.hpp"
#include "platform/random.hpp"
#include "tor/text.hpp"

namespace qv::tor {
namespace {

using Clock = std::chrono::steady_clock;

// What the two files tor writes for us may hold: one "PORT=127.0.0.1:n"
// line per control listener (we ask for one), and a 32-byte cookie. Far
// more than either is refused rather than read.
constexpr std::size_t kMaxControlPortFileBytes = 1024;
constexpr std::size_t kMaxCookieFileBytes = 1024;

constexpr std::string_view kLineTooLong = "kontrol yanıtında çok uzun satır (64 KiB üstü)";
constexpr std::string_view kReplyTooLong = "kontrol yanıtı çok uzun (1 MiB üstü)";
// Ties the numbers written into the texts above to the header limits, so changing a limit breaks
// the build until the text follows.
static_assert(kMaxControlLineBytes == 64 * 1024 && kMaxControlReplyBytes == 1024 * 1024,
              "the error texts name the limits");

// HMAC keys for the two directions of the cookie exchange in open_tor_control: checking the hash
// Tor sends, and building the proof sent back.
constexpr std::string_view kServerToController =
    "Tor safe cookie authentication server-to-controller hash";
constexpr std::string_view kControllerToServer =
    "Tor safe cookie authentication controller-to-server hash";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// ---- reply grammar ---------------------------------------------------------

namespace detail {

// Answers true once the reply is complete. Inside a data block (opened by "NNN+"), lines are
// stored as they are until a lone "." closes it. Otherwise the fourth character decides: '-'
// continues, '+' opens a block, and ' ' ends the reply and sets the code, while short lines and
// other characters are kept whole. For "250 OK" the code is 250 and the stored line "OK"; a
// non-digit code gives 0.
std::expected<bool, std::string> ReplyAssembler::feed(std::string_view raw_line) {
  if (!is_utf8(raw_line)) return std::unexpected("kontrol yanıtı UTF-8 değil");
  std::string_view line = raw_line;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);

  if (in_data_block_) {
    if (line == ".") {
      in_data_block_ = false;
    } else {
      reply_.lines.emplace_back(line);
    }
    return false;
  }
  if (line.size() < 4) {
    reply_.lines.emplace_back(line);
    return false;
  }
  switch (line[3]) {
    case '-':
      reply_.lines.emplace_back(line.substr(4));
      return false;
    case '+':
      reply_.lines.emplace_back(line.substr(4));
      in_data_block_ = true;
      return false;
    case ' ': {
      reply_.lines.emplace_back(line.substr(4));
      const std::string_view code = line.substr(0, 3);
      const bool digits = code.find_first_not_of("0123456789") == std::string_view::npos;
      reply_.code = digits ? static_cast<std::uint16_t>((code[0] - '0') * 100 +
                                                        (code[1] - '0') * 10 + (code[2] - '0'))
                           : 0;
      return true;
    }
    default:
      reply_.lines.emplace_back(line);
      return false;
  }
}

// Distinguishes a stream that closed inside a data block from one that closed between lines.
std::string ReplyAssembler::end_of_stream_error() const {
  return in_data_block_ ? "veri bloğu yarıda" : "kontrol portu kapandı";
}

// Accepts an optional '+' and then only digits; the value is checked after each digit, so "65536"
// fails at its last digit and long inputs cannot overflow.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> parse_control_port_file(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_space(line);
    if (!line.starts_with("PORT=")) continue;
    std::string_view value = line.substr(5);
    if (const std::size_t colon = value.rfind(':'); colon != std::string_view::npos) {
      value = value.substr(colon + 1);
    }
    return parse_u16(value);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> parse_socks_listeners(std::string_view joined) {
  std::string_view value;
  if (const std::size_t eq = joined.find('='); eq != std::string_view::npos) {
    value = joined.substr(eq + 1);
    if (const std::size_t next = value.find('='); next != std::string_view::npos) {
      value = value.substr(0, next);
    }
  }
  const auto strip_quotes = [](std::string_view s) {
    while (s.starts_with('"')) s.remove_prefix(1);
    while (s.ends_with('"')) s.remove_suffix(1);
    return s;
  };
  value = strip_quotes(trim_space(value));
  for (std::string_view word : split_space(value)) {
    word = strip_quotes(word);
    if (const std::size_t colon = word.rfind(':'); colon != std::string_view::npos) {
      word = word.substr(colon + 1);
    }
    if (auto port = parse_u16(word)) return port;
  }
  return std::nullopt;
}

std::string format_reply_lines(const std::vector<std::string>& lines) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    for (const char c : lines[i]) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (u < 0x20 || u == 0x7F) {
        out += "\\u{";
        if (u >= 0x10) out += kHex[u >> 4];
        out += kHex[u & 0xF];
        out += '}';
      } else {
        out += c;
      }
    }
    out += '"';
  }
  return out + "]";
}

// Single spaces let key=value fields be searched across the reply's line breaks.
std::string join_reply(const ControlReply& reply) {
  std::string out;
  for (std::size_t i = 0; i < reply.lines.size(); ++i) {
    if (i != 0) out += ' ';
    out += reply.lines[i];
  }
  return out;
}

}  // namespace detail

// Decodes the run of hex digits right after the first occurrence of key; an odd count gives none,
// and later occurrences are not looked at.
std::optional<std::vector<std::uint8_t>> find_reply_value(std::string_view text,
                                                          std::string_view key) {
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + key.size());
  std::size_t n = 0;
  while (n < rest.size() && is_hex_digit(rest[n])) ++n;
  if (n % 2 != 0) return std::nullopt;
  auto bytes = crypto::from_hex(rest.substr(0, n));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string hex_lower(std::span<const std::uint8_t> bytes) { return crypto::to_hex(bytes); }

// ---- connection --------------------------------------------------------------

std::expected<std::optional<std::string>, std::string> read_control_line(TorControl& c) {
  // Returns a line with its newline, the unterminated tail at end of stream, or none when the
  // stream ends with nothing pending. Bytes past the newline stay in c.buf_ between pos_ and len_
  // for the next call.
  std::string line;
  for (;;) {
    if (c.pos_ == c.len_) {
      auto n = c.stream_->read_some(c.buf_);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        if (line.empty()) return std::optional<std::string>();
        return std::optional<std::string>(std::move(line));
      }
      c.pos_ = 0;
      c.len_ = *n;
    }
    const auto* begin = c.buf_.data() + c.pos_;
    const auto* end = c.buf_.data() + c.len_;
    const auto* nl = std::find(begin, end, std::uint8_t{'\n'});
    const bool found = nl != end;
    const auto* stop = found ? nl + 1 : end;
    const auto take = static_cast<std::size_t>(stop - begin);
    // The limit counts the newline. Going over it closes the stream and empties the buffer,
    // because the rest of the line would otherwise read as a new one.
    if (line.size() + take > kMaxControlLineBytes) {
      c.stream_->close();
      c.pos_ = c.len_ = 0;
      return std::unexpected(std::string(kLineTooLong));
    }
    line.append(reinterpret_cast<const char*>(begin), take);
    c.pos_ += take;
    if (found) return std::optional<std::string>(std::move(line));
  }
}

std::expected<ControlReply, std::string> control_command(TorControl& c, std::string_view command) {
  // Commands are built here from fixed words and hex; a line end inside one
  // would smuggle a second command.
  if (command.find_first_of("\r\n") != std::string_view::npos) {
    fatal("kontrol komutunda satır sonu");
  }
  const std::string wire = std::string(command) + "\r\n";
  if (auto w =
          write_all(*c.stream_, {reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()});
      !w) {
    return std::unexpected(w.error());
  }
  detail::ReplyAssembler reply;
  std::size_t reply_bytes = 0;
  for (;;) {
    auto line = read_control_line(c);
    if (!line) return std::unexpected(line.error());
    if (!*line) return std::unexpected(reply.end_of_stream_error());
    // The reply size sums the raw lines, line ends included.
    reply_bytes += (*line)->size();
    if (reply_bytes > kMaxControlReplyBytes) {
      // The rest of this reply would read as the answer to the next command.
      c.stream_->close();
      c.pos_ = c.len_ = 0;
      return std::unexpected(std::string(kReplyTooLong));
    }
    auto done = reply.feed(**line);
    if (!done) return std::unexpected(done.error());
    if (*done) return reply.take();
  }
}

// ---- bring-up ------------------------------------------------------------------

namespace detail {

// Pauses up to d and answers false when a stop was requested before or during the wait. Without a
// stop source it sleeps plainly; with one, the stop-aware wait_for wakes on request, and the
// always-false predicate leaves only the stop or the timeout to end it.
bool pause_unless_stopped(std::chrono::milliseconds d, const std::stop_token& stop) {
  if (stop.stop_requested()) return false;
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

std::expected<TorControl, std::string> open_tor_control(
    const Path& data_dir, std::chrono::milliseconds limit, const ControlTiming& timing,
    const NonceSource& nonce_source, std::stop_token stop, const TorEndedCheck& tor_ended) {
  const auto deadline = Clock::now() + limit;
  if (stop.stop_requested()) return std::unexpected(std::string(kStopped));
  bool stopped = false, ended = false;
  // A tor that has ended writes no port and accepts no connection: waiting
  // on for it would only hide its failure behind the whole time limit.
  const auto wait_more = [&] {
    // Each retry checks the earlier outcome, the deadline and whether Tor ended, then pauses
    // timing.retry; the flags it sets choose the text that failure gives.
    if (stopped || ended || Clock::now() >= deadline) return false;
    if (tor_ended && tor_ended()) {
      ended = true;
      return false;
    }
    stopped = !pause_unless_stopped(timing.retry, stop);
    return !stopped;
  };
  // Replaces the step's own error with the stop or ended text when either caused the giving up.
  const auto failure = [&](std::string text) {
    if (stopped) return std::unexpected(std::string(kStopped));
    if (ended) return std::unexpected(std::string(kTorEnded));
    return std::unexpected(std::move(text));
  };

  // 1. The port Tor wrote for us.
  std::uint16_t port = 0;
  for (;;) {
    // A missing, partial or not-yet-valid file is normal while Tor starts; each of these just
    // waits and retries.
    if (auto bytes = platform::read_file(data_dir / "control_port", kMaxControlPortFileBytes)) {
      const std::string text = as_text(*bytes);
      if (is_utf8(text)) {
        if (auto p = parse_control_port_file(text)) {
          port = *p;
          break;
        }
      }
    }
    if (!wait_more()) return failure("control_port dosyası okunamadı");
  }

  // 2. The connection.
  platform::TcpStream stream;
  for (;;) {
    auto s = platform::TcpStream::connect_loopback(port);
    if (s) {
      stream = std::move(*s);
      break;
    }
    // On timeout the last connect error is the answer.
    if (!wait_more()) return failure(s.error());
  }

  // 3. Replies that never come must not hold the bring-up forever.
  if (auto t = stream.set_receive_timeout(timing.receive_timeout); !t) {
    return std::unexpected(t.error());
  }
  TorControl control(std::move(stream));

  // 4. The cookie: a secret, kept in a wiping buffer.
  crypto::SecretBytes cookie;
  for (;;) {
    if (auto bytes = platform::read_file(data_dir / "control_auth_cookie", kMaxCookieFileBytes)) {
      // An empty cookie file counts as not written yet and is retried.
      if (!bytes->empty()) {
        cookie = crypto::SecretBytes(*bytes);
        // The plain copy is wiped once its bytes are in SecretBytes.
        crypto::wipe(*bytes);
        break;
      }
    }
    if (!wait_more()) return failure("control_auth_cookie okunamadı");
  }

  // 5. Our nonce. A failing generator fails this bring-up, not the program.
  crypto::Array<32> client_nonce{};
  if (auto r = nonce_source(client_nonce); !r) return std::unexpected("RNG: " + r.error());

  // 6. The challenge.
  auto challenge = control_command(control, "AUTHCHALLENGE SAFECOOKIE " + hex_lower(client_nonce));
  if (!challenge) return std::unexpected(challenge.error());
  if (challenge->code != 250) {
    return std::unexpected("AUTHCHALLENGE reddedildi: " + std::to_string(challenge->code) + " " +
                           format_reply_lines(challenge->lines));
  }

  // 7. What the other end claims.
  const std::string joined = join_reply(*challenge);
  const auto server_hash = find_reply_value(joined, "SERVERHASH=");
  if (!server_hash) return std::unexpected("SERVERHASH yok");
  const auto server_nonce = find_reply_value(joined, "SERVERNONCE=");
  if (!server_nonce) return std::unexpected("SERVERNONCE yok");

  // 8. Only the real Tor knows the cookie; a stranger listening on the port
  //    must not learn our proof. ct_equal also refuses a hash of another length.
  const crypto::Parts message = {cookie.view(), client_nonce, *server_nonce};
  const crypto::Array<32> expected =
      crypto::hmac_sha256(crypto::as_bytes(kServerToController), message);
  if (!crypto::ct_equal(expected, *server_hash)) {
    return std::unexpected("kontrol portundaki taraf cookie'yi BİLMİYOR — sahte tor?");
  }

  // 9. Our proof.
  const crypto::Array<32> proof =
      crypto::hmac_sha256(crypto::as_bytes(kControllerToServer), message);
  auto auth = control_command(control, "AUTHENTICATE " + hex_lower(proof));
  if (!auth) return std::unexpected(auth.error());
  if (auth->code != 250) {
    return std::unexpected("AUTHENTICATE reddedildi: " + std::to_string(auth->code) + " " +
                           format_reply_lines(auth->lines));
  }
  return control;
}

std::expected<void, std::string> wait_bootstrap(TorControl& control,
                                                std::chrono::milliseconds limit,
                                                std::chrono::milliseconds poll,
                                                std::stop_token stop,
                                                const TorEndedCheck& tor_ended) {
  // Polls at least once even with a zero limit, and on timeout the error quotes the last reply.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(std::string(kStopped));
    if (tor_ended && tor_ended()) return std::unexpected(std::string(kTorEnded));
    auto reply = control_command(control, "GETINFO status/bootstrap-phase");
    if (!reply) return std::unexpected(reply.error());
    const std::string joined = join_reply(*reply);
    if (joined.find("PROGRESS=100") != std::string::npos ||
        joined.find("TAG=done") != std::string::npos) {
      return {};
    }
    if (Clock::now() >= deadline) return std::unexpected("bootstrap zaman aşımı; son: " + joined);
    if (!pause_unless_stopped(poll, stop)) return std::unexpected(std::string(kStopped));
  }
}

}  // namespace detail

std::expected<TorControl, std::string> open_tor_control(const Path& data_dir,
                                                        std::chrono::milliseconds limit) {
  // Passes default timing and leaves the stop token and ended check at their defaults; the nonce
  // comes from platform::try_random_bytes.
  return detail::open_tor_control(data_dir, limit, {}, [](std::span<std::uint8_t, 32> out) {
    return platform::try_random_bytes(out);
  });
}

std::expected<void, std::string> wait_bootstrap(TorControl& control,
                                                std::chrono::milliseconds limit) {
  return detail::wait_bootstrap(control, limit, detail::ControlTiming{}.bootstrap_poll);
}

std::expected<std::uint16_t, std::string> query_socks_port(TorControl& control) {
  auto reply = control_command(control, "GETINFO net/listeners/socks");
  if (!reply) return std::unexpected(reply.error());
  if (reply->code != 250) {
    return std::unexpected("GETINFO reddedildi: " + std::to_string(reply->code));
  }
  const std::string joined = detail::join_reply(*reply);
  const auto port = detail::parse_socks_listeners(joined);
  // Port 0 counts as unreadable too, and the joined reply goes into the error.
  if (!port || *port == 0) return std::unexpected("SOCKS portu okunamadı: " + joined);
  return *port;
}

}  // namespace qv::tor
