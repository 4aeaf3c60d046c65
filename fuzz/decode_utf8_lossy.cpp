// decode_utf8_lossy turns a peer's text frame into a line for the page.
// Whatever the bytes, the line must be valid UTF-8, valid input must come
// back unchanged, and every byte of input yields at most one U+FFFD (three
// bytes), so the line is never more than three times the input.
#include "core/slots.hpp"
#include "core/utf8_lossy.hpp"
#include "fuzz_check.hpp"

using namespace qv::core;

using qv::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qv::crypto::ByteView in(data, size);
  const std::string line = decode_utf8_lossy(in);
  check(is_valid_utf8(line));
  check(line.size() <= 3 * size);
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (is_valid_utf8(raw)) check(line == raw);
  return 0;
}
