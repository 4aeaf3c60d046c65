#include "tor/text.hpp"

#include <gtest/gtest.h>

namespace qv::tor {
namespace {

TEST(Text, Utf8Validity) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"obfs4 köprü ✓ 😀", true},
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // a lone continuation byte
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.text), c.ok) << c.text;
}

TEST(Text, TrimAndSplitUseTheUnicodeWhiteSpaceSet) {
  // A no-break space, an ideographic space and NEL around, tabs and
  // line ends too.
  EXPECT_EQ(trim_space("\xC2\xA0\t obfs4 a \xE3\x80\x80\r\n\xC2\x85"), "obfs4 a");
  EXPECT_EQ(trim_space(" \t "), "");
  EXPECT_EQ(trim_space("\xC3\xA7"), "\xC3\xA7");  // ç is no space
  EXPECT_EQ(trim_space("x\xC3"), "x\xC3");        // a broken tail is kept, not a space

  const auto w = split_space(
      "  obfs4\t1.2.3.4:5\xE2\x80\x83"
      "FP  ");
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], "obfs4");
  EXPECT_EQ(w[1], "1.2.3.4:5");
  EXPECT_EQ(w[2], "FP");
  EXPECT_TRUE(split_space(" \t").empty());
}

TEST(Text, AsciiLowerTouchesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("OBFS4 Çİ-X"), "obfs4 Çİ-x");
}

}  // namespace
}  // namespace qv::tor
