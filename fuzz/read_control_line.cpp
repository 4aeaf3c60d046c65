// read_control_line and control_command read what answers on Tor's control
// port, a local socket anyone on the machine could be listening behind.
//
// Byte 0 chooses how the stream hands out its bytes (bits 0-3: the size of
// each read, at least 512 for a repeated stream) and how often the rest is
// repeated to make the stream (bits 4-6: 6 and 7 repeat it 17 and 300
// times, any other value keeps it once), so that lines and replies past the
// caps come up from small inputs. The stream is read line by line to its
// end, and read again as the reply to one command.
//
// Checked: the lines put together are the stream up to where reading
// stopped; each ends with its line end except a last one cut by the end of
// the stream, and none is longer than the cap; reading stops with the
// line-cap error exactly when the next line end is further away than the
// cap, and the stream is then closed. A reply is never made of more bytes
// than the reply cap, and every failure is one of the known texts.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "memory_stream.hpp"
#include "tor/control.hpp"

using namespace qv;
using qv::fuzz::check;

namespace {

constexpr std::size_t kPieces[] = {1, 2, 3, 7, 64, 511, 4096, 8192, 9000, 65536, 1 << 20};
// Mostly once: a repeated stream costs far more per run.
constexpr std::size_t kRepeats[] = {1, 1, 1, 1, 1, 1, 17, 300};

const std::string kLineTooLong = "kontrol yanıtında çok uzun satır (64 KiB üstü)";
const std::string kReplyTooLong = "kontrol yanıtı çok uzun (1 MiB üstü)";

void read_lines(std::string_view stream, std::size_t piece) {
  fuzz::StreamRecord record;
  tor::TorControl control(std::make_unique<fuzz::MemoryStream>(
      std::span(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()), piece,
      record));
  std::size_t at = 0;
  for (;;) {
    const auto line = tor::read_control_line(control);
    if (!line) {
      check(line.error() == kLineTooLong && record.closed);
      const std::size_t nl = stream.find('\n', at);
      const std::size_t next_line = nl == std::string_view::npos ? stream.size() - at : nl + 1 - at;
      check(next_line > tor::kMaxControlLineBytes);
      return;
    }
    if (!*line) break;
    const std::string& l = **line;
    check(!l.empty() && l.size() <= tor::kMaxControlLineBytes);
    check(stream.substr(at, l.size()) == l);
    at += l.size();
    const std::size_t nl = l.find('\n');
    check(nl == l.size() - 1 || (nl == std::string::npos && at == stream.size()));
  }
  check(at == stream.size() && !record.closed && record.unread == 0);
}

void read_reply(std::string_view stream, std::size_t piece) {
  fuzz::StreamRecord record;
  tor::TorControl control(std::make_unique<fuzz::MemoryStream>(
      std::span(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()), piece,
      record));
  const auto reply = tor::control_command(control, "GETINFO status/bootstrap-phase");
  const std::size_t read = stream.size() - record.unread;
  if (reply) {
    check(reply->code < 1000 && !record.closed);
    // What was read may run past the reply by at most one read buffer.
    check(read <= tor::kMaxControlReplyBytes + 8192);
    return;
  }
  const std::string& e = reply.error();
  check(e == "kontrol portu kapandı" || e == "veri bloğu yarıda" ||
        e == "kontrol yanıtı UTF-8 değil" || e == kLineTooLong || e == kReplyTooLong);
  if (e == kLineTooLong || e == kReplyTooLong) check(record.closed);
  if (e == "kontrol portu kapandı" || e == "veri bloğu yarıda") check(record.unread == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t repeat = kRepeats[(data[0] >> 4) & 7];
  // Long streams in small reads only cost time: the small reads are
  // covered by the short ones.
  const std::size_t piece = std::max(kPieces[(data[0] & 0x0F) % std::size(kPieces)],
                                     repeat > 1 ? std::size_t{512} : std::size_t{1});
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string stream;
  stream.reserve(body.size() * repeat);
  for (std::size_t i = 0; i < repeat; ++i) stream += body;

  read_lines(stream, piece);
  read_reply(stream, piece);
  return 0;
}
