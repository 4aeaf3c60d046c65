#include "core/utf8_lossy.hpp"

namespace qv::core {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Lead {
  unsigned continuation = 0;  // bytes that must follow
  std::uint8_t low = 0x80;    // bounds of the first of them
  std::uint8_t high = 0xBF;
};

// What a lead byte asks of the bytes after it; continuation 0 for a byte
// that cannot start a character of more than one byte. The narrowed bounds
// of the first continuation byte exclude overlong forms (E0, F0),
// surrogates (ED) and values above U+10FFFF (F4).
Lead lead_of(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  return {};
}

}  // namespace

std::string decode_utf8_lossy(crypto::ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    Lead lead = lead_of(b);
    if (lead.continuation == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    unsigned taken = 0;
    while (taken < lead.continuation && j < bytes.size() && bytes[j] >= lead.low &&
           bytes[j] <= lead.high) {
      lead.low = 0x80;
      lead.high = 0xBF;
      ++j;
      ++taken;
    }
    if (taken == lead.continuation) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
    } else {
      out += kReplacement;  // the lead and the continuation bytes that fitted
    }
    i = j;
  }
  return out;
}

}  // namespace qv::core
