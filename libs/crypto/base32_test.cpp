#include "crypto/base32.hpp"

#include <gtest/gtest.h>

namespace qv::crypto {
namespace {

std::string decoded_hex(std::string_view text) {
  const auto b = base32_decode(text);
  return b ? to_hex(b->view()) : "none";
}

TEST(Base32, Rfc4648VectorsInLowerCaseWithoutPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "my"},
      {"fo", "mzxq"},
      {"foo", "mzxw6"},
      {"foob", "mzxw6yq"},
      {"fooba", "mzxw6ytb"},
      {"foobar", "mzxw6ytboi"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base32_encode(as_bytes(plain)), text);
    EXPECT_EQ(decoded_hex(text), to_hex(as_bytes(plain))) << text;
  }
}

TEST(Base32, RoundTripsEveryLengthAndByteValue) {
  Bytes data;
  for (std::size_t n = 0; n < 300; ++n) {
    const std::string text = base32_encode(data);
    ASSERT_EQ(text.size(), (n * 8 + 4) / 5);
    ASSERT_EQ(decoded_hex(text), to_hex(data)) << n;
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(Base32, RefusesForeignCharactersAndDirtyTails) {
  for (std::string_view text : std::initializer_list<std::string_view>{
           "MZXW6", "mzxW6", "mzxw6===", "mzx 6", "mzxw0", "mzxw1", "mzxw8", "mzxw9", "mzxw6\n",
           "mzxw6/", std::string_view("mz\0w6", 5),
           // "f" is "my": the last character's low two bits must be zero.
           "mz", "m7"}) {
    EXPECT_FALSE(base32_decode(text)) << text;
  }
  // Bytes above 0x7F (a UTF-8 look-alike) are refused too.
  EXPECT_FALSE(base32_decode("mzxw\xc3\xa7"));
}

TEST(Base32, A32ByteSecretIs52CharactersAndEndsOnZeroBits) {
  Array<32> secret;
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  const std::string text = base32_encode(secret);
  ASSERT_EQ(text.size(), 52u);
  EXPECT_EQ(decoded_hex(text), to_hex(secret));
  // The last character holds one data bit and four zero bits: 'a' or 'q'.
  // Setting the lowest padding bit makes it 'b' or 'r', which is refused.
  ASSERT_TRUE(text.back() == 'a' || text.back() == 'q');
  std::string dirty = text;
  dirty.back() = text.back() == 'a' ? 'b' : 'r';
  EXPECT_FALSE(base32_decode(dirty));
}

}  // namespace
}  // namespace qv::crypto
