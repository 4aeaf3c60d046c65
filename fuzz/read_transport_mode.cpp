// read_transport_mode reads tor-kip, the file that remembers the last
// transport that worked; the input is the file's bytes.
//
// Checked: a transport is found only when the trimmed text is exactly its
// word, and never the user's own bridges (their lines do not carry over);
// white space around the text changes nothing; and every word that
// write_transport_mode writes reads back as its transport, also with white
// space taken from the input around it.
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "tor/text.hpp"
#include "tor/transport.hpp"

using namespace qv;
using qv::fuzz::check;
using tor::TorTransport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto mode = tor::transport_mode_from_text(text);
  if (mode) {
    check(*mode != TorTransport::OwnBridges);
    check(tor::is_utf8(text) && tor::trim_space(text) == tor::transport_word(*mode));
  }
  check(tor::transport_mode_from_text(" \t" + std::string(text) + "\r\n\xC2\xA0") == mode);

  // The input's own white space around each word that is written.
  const std::string_view space =
      tor::trim_space(text).empty() && tor::is_utf8(text) ? text : std::string_view();
  for (const auto t : {TorTransport::Direct, TorTransport::Obfs4, TorTransport::Snowflake}) {
    const std::string word(tor::transport_word(t));
    check(tor::transport_mode_from_text(word) == t);
    check(tor::transport_mode_from_text(std::string(space) + word + std::string(space)) == t);
  }
  check(!tor::transport_mode_from_text(tor::transport_word(TorTransport::OwnBridges)));
  return 0;
}
