// Tor's control-port replies and control_port file, as bytes from the other
// end of a local socket or from a file in Tor's data folder.
//
// The input is cut into lines at "\n" (each keeping its "\n") and fed to the
// reply grammar until the reply completes, fails, or the lines run out; the
// same bytes go through the control_port file parser, the SOCKS listener
// parser and the hex value finder. Checked: nothing crashes, a complete
// reply has a code below 1000 and no line end inside its lines, and values
// are never longer than the text they came from.
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "tor/control.hpp"

using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  qv::tor::detail::ReplyAssembler reply;
  std::size_t fed = 0, pos = 0;
  bool complete = false, failed = false;
  while (pos < text.size() && !complete && !failed) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const auto r = reply.feed(text.substr(pos, end - pos));
    ++fed;
    pos = end;
    if (!r) {
      failed = true;
    } else {
      complete = *r;
    }
  }
  if (complete) {
    const qv::tor::ControlReply r = reply.take();
    check(r.code < 1000);
    check(r.lines.size() <= fed);
    for (const auto& line : r.lines) {
      check(line.find('\n') == std::string::npos);
      check(line.empty() || line.back() != '\r');
    }
    (void)qv::tor::detail::format_reply_lines(r.lines);
    (void)qv::tor::detail::join_reply(r);
  } else if (!failed) {
    const std::string e = reply.end_of_stream_error();
    check(e == "kontrol portu kapandı" || e == "veri bloğu yarıda");
  }

  (void)qv::tor::detail::parse_control_port_file(text);
  (void)qv::tor::detail::parse_socks_listeners(text);
  for (std::string_view key : {"SERVERHASH=", "SERVERNONCE="}) {
    if (const auto v = qv::tor::find_reply_value(text, key)) check(v->size() * 2 <= size);
  }
  return 0;
}
