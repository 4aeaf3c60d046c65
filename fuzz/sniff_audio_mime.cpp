// sniff_audio_mime looks at the first bytes of a file the user picked or a
// peer sent. It must never read past the input and must answer none for
// fewer than 12 bytes.
#include <cstdlib>

#include "core/frame.hpp"
#include "fuzz_check.hpp"

using namespace qv::core;
using namespace qv::crypto;

using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto mime = sniff_audio_mime(ByteView(data, size));
  if (size < 12) check(!mime);
  if (mime) check(mime->starts_with("audio/"));
  return 0;
}
