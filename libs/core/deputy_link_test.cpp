/*
 * Tests the deputy link text. It checks the text for a fixed secret, where the secret's bits land
 * in the base32 body, and round trips over random secrets and the all-ones secret. It also checks
 * that surrounding white space is tolerated and that every other shape is refused. Each refusal
 * case differs from a valid link in one respect.
 */
#include "core/deputy_link.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/random.hpp"

namespace qv::core {
namespace {

// This is the valid 66-character link that the white-space and refusal tests pad or alter.
const std::string kZeroLink = "vellmoran://d/" + std::string(52, 'a');

TEST(DeputyLink, TheZeroSecretIsThePrefixAndFiftyTwoA) {
  const crypto::Array<32> zero{};
  EXPECT_EQ(format_deputy_link(zero), kZeroLink);
  const auto parsed = parse_deputy_link(kZeroLink);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(crypto::to_hex(parsed->view()), std::string(64, '0'));
}

// 52 characters of 5 bits hold 260 bits: the 256 secret bits and 4 zero bits.
TEST(DeputyLink, TheLastCharacterCarriesTheFinalBitThenFourZeroBits) {
  crypto::Array<32> s{};
  s[31] = 0x01;
  const std::string link = format_deputy_link(s);
  EXPECT_EQ(link.size(), kDeputyLinkSize);
  EXPECT_EQ(link.back(), 'q');  // 1 followed by 0000
  s[0] = 0xF8;                  // the first five bits set
  // Index 14 is the first body character, right after the 14-character prefix.
  EXPECT_EQ(format_deputy_link(s)[14], '7');
}

TEST(DeputyLink, EverySecretRoundTrips) {
  std::vector<crypto::Array<32>> secrets(200);
  for (auto& s : secrets) platform::random_bytes(s);
  // The all-ones secret sets every secret bit, while the final character must still end in four
  // zero bits.
  secrets.back().fill(0xFF);
  for (const auto& s : secrets) {
    const std::string link = format_deputy_link(s);
    ASSERT_EQ(link.size(), kDeputyLinkSize);
    const auto parsed = parse_deputy_link(link);
    ASSERT_TRUE(parsed.has_value()) << link;
    EXPECT_EQ(crypto::to_hex(parsed->view()), crypto::to_hex(s));
  }
}

TEST(DeputyLink, SurroundingWhiteSpaceIsIgnored) {
  for (const std::string& text :
       {"  " + kZeroLink + "  ", kZeroLink + "\n", "\t" + kZeroLink + "\r\n", "\n\n" + kZeroLink}) {
    EXPECT_TRUE(parse_deputy_link(text).has_value()) << text;
  }
}

TEST(DeputyLink, AnythingElseIsRefused) {
  std::string upper = kZeroLink;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string tail_bit = kZeroLink;
  // Only the last character changes, so length and prefix stay valid and the refusal must come
  // from the decoder's tail check.
  tail_bit.back() = 'b';
  std::string inner_space = kZeroLink;
  // Inserting a space and dropping the last character keeps the length at 66, so only the inner
  // space can cause the refusal.
  inner_space.insert(20, " ");
  inner_space.pop_back();
  // The cases "character 1", "character 8" and "padding" keep the length and prefix but put a
  // character outside the lower-case base32 alphabet into the body.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"non-zero tail bit", tail_bit},
      {"upper case", upper},
      {"upper-case prefix", "VELLMORAN://d/" + std::string(52, 'a')},
      {"upper-case body", "vellmoran://d/" + std::string(52, 'A')},
      {"one character short", kZeroLink.substr(0, 65)},
      {"one character long", kZeroLink + "a"},
      {"invite prefix", "vellmoran://i/" + std::string(52, 'a')},
      {"relay prefix", "vellmoran://r/" + std::string(52, 'a')},
      {"character 1", "vellmoran://d/" + std::string(51, 'a') + "1"},
      {"character 8", "vellmoran://d/8" + std::string(51, 'a')},
      {"padding", "vellmoran://d/" + std::string(51, 'a') + "="},
      {"space inside", inner_space},
      {"prefix only", "vellmoran://d/"},
      {"empty", ""},
      {"white space only", " \n "},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(parse_deputy_link(text).has_value()) << name;
  }
}

}  // namespace
}  // namespace qv::core
