#pragma once
// Text helpers for the Tor layer: UTF-8 checks and Unicode white space.
//
// Bridge lines, tor-kip and Tor's replies are checked as UTF-8 and trimmed
// of the Unicode white-space set (U+0009 to U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), so a
// no-break space pasted around a bridge line is removed like a blank.

#include <string>
#include <string_view>
#include <vector>

namespace qv::tor {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(std::string_view s) noexcept;

// `s` without leading and trailing Unicode white space. Bytes that do not
// decode are never white space.
std::string_view trim_space(std::string_view s) noexcept;

// The words of `s` separated by runs of Unicode white space.
std::vector<std::string_view> split_space(std::string_view s);

// `s` with the ASCII letters A to Z lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view s);

// Calls `visit(code_point)` for each character of well-formed UTF-8 `s`;
// returns false (after visiting the good prefix) at the first byte that
// does not decode.
template <typename Visit>
bool for_each_code_point(std::string_view s, Visit visit);

namespace detail {
// Decodes one character at s[i]; returns its length (1 to 4) and stores the
// code point, or returns 0 when the bytes there are not well-formed.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept;
}  // namespace detail

template <typename Visit>
bool for_each_code_point(std::string_view s, Visit visit) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = detail::decode_utf8(s, i, cp);
    if (n == 0) return false;
    visit(cp);
    i += n;
  }
  return true;
}

}  // namespace qv::tor
