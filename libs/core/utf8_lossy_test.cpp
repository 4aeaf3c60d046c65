/*
 * Checks decode_utf8_lossy against hand-picked inputs with their exact expected output, then
 * against every two-byte input. is_valid_utf8 from the slot code serves as the judge that each
 * output is valid text.
 */
#include "core/utf8_lossy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/slots.hpp"

namespace qv::core {
namespace {

std::string decode(const std::string& raw) { return decode_utf8_lossy(crypto::as_bytes(raw)); }

// The three-byte UTF-8 encoding of U+FFFD, written out here so the expected outputs do not rely on
// the decoder's own constant.
const std::string R = "\xEF\xBF\xBD";

TEST(DecodeUtf8Lossy, ReplacesEachMaximalSubpartOnce) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // Example, above U+10FFFF: lead F4 allows 80 to 8F next, so 90 breaks the run at once. F4
  // becomes one R, then 90, 80 and 80 are stray continuation bytes, one R each, giving four.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ascii and nul", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"valid of every length", "a\xC3\xA7\xE2\x82\xAC\xF0\x9F\x94\x91",
       "a\xC3\xA7\xE2\x82\xAC\xF0\x9F\x94\x91"},
      {"stray continuation bytes", "\x80\xBFx", R + R + "x"},
      {"bytes that never lead", "\xC0\xC1\xF5\xFF", R + R + R + R},
      {"truncated at the end", "a\xE2\x82", "a" + R},
      {"truncated before ascii", "\xF0\x9F\x94z", R + "z"},
      {"truncated before another lead", "\xE2\x82\xC3\xA7", R + "\xC3\xA7"},
      {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"highest scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"four-byte lead cut after two", "\xF1\x80\x80", R},
  };
  for (const Case& c : cases) {
    const std::string got = decode(c.in);
    EXPECT_EQ(got, c.out) << c.what;
    EXPECT_TRUE(is_valid_utf8(got)) << c.what;
  }
}

// All 65536 pairs: every output must be valid, and any pair that is already valid must come back
// unchanged.
TEST(DecodeUtf8Lossy, EveryByteAloneAndAfterEveryLeadGivesValidText) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      std::string in{static_cast<char>(a), static_cast<char>(b)};
      const std::string got = decode(in);
      ASSERT_TRUE(is_valid_utf8(got)) << a << " " << b;
      if (is_valid_utf8(in)) {
        ASSERT_EQ(got, in) << a << " " << b;
      }
    }
  }
}

}  // namespace
}  // namespace qv::core
