/*
 * Decodes UTF-8 and finds Unicode white space. decode_utf8 is the single decoder; space_at uses it
 * from the front and space_before from the back, which is what trim_space and split_space are
 * built on. A byte that does not decode is never white space, so malformed text is kept rather
 * than refused.
 */
#include "tor/text.hpp"

namespace qv::tor {
namespace detail {

// The lead byte gives the length and its payload bits, and each continuation byte adds six more:
// C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte or a byte of F8 or above cannot start a character.
    return 0;
  }
  // A sequence cut off by the end of the text is rejected.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // min rejects overlong forms: C0 80 would decode to 0, which is below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace detail

namespace {

bool is_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space character starting at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) noexcept {
  char32_t cp = 0;
  const std::size_t n = detail::decode_utf8(s, i, cp);
  return n != 0 && is_space(cp) ? n : 0;
}

// Length of the white-space character ending at s[end - 1], or 0.
std::size_t space_before(std::string_view s, std::size_t end) noexcept {
  // Walks back over up to three continuation bytes to find a lead byte. It accepts only a space
  // that ends exactly at end; a no-break space C2 A0 ending there gives n = 2.
  for (std::size_t n = 1; n <= 4 && n <= end; ++n) {
    const std::size_t start = end - n;
    const auto c = static_cast<unsigned char>(s[start]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return space_at(s, start) == n ? n : 0;
  }
  return 0;
}

}  // namespace

bool is_utf8(std::string_view s) noexcept {
  return for_each_code_point(s, [](char32_t) {});
}

std::string_view trim_space(std::string_view s) noexcept {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    const std::size_t n = space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  // Stops at begin, so an all-blank input yields an empty view.
  while (end > begin) {
    const std::size_t n = space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    const std::size_t n = space_at(s, i);
    if (n != 0) {
      if (in_word) words.push_back(s.substr(start, i - start));
      in_word = false;
      i += n;
    } else {
      if (!in_word) start = i;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(s.substr(start));
  return words;
}

// Bytes of 0x80 and above are left alone, so UTF-8 text stays well-formed.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace qv::tor
