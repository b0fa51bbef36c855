#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using pennorak::util::base64_decode;
using pennorak::util::base64_encode;

namespace {

std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

}  // namespace

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(base64_encode(std::string_view("")), "");
  EXPECT_EQ(base64_encode(std::string_view("A")), "QQ==");
  EXPECT_EQ(base64_encode(std::string_view("AB")), "QUI=");
  EXPECT_EQ(base64_encode(std::string_view("ABC")), "QUJD");
  EXPECT_EQ(base64_encode(std::string_view("\xff\xfe\xfd\xfc", 4)), "//79/A==");
}

TEST(Base64, RoundTripsEveryTailLength) {
  std::string bytes;
  for (int i = 0; i < 260; ++i) {
    auto decoded = base64_decode(base64_encode(std::string_view(bytes)));
    ASSERT_TRUE(decoded.has_value()) << i << ": " << decoded.error();
    EXPECT_EQ(as_text(*decoded), bytes);
    bytes += static_cast<char>(i * 37 + 11);
  }
}

// Every refusal of the strict decoder, and the one order in which its
// checks run: bytes left to right, then a lone symbol, then padding, then
// the spare bits of the last symbol.
TEST(Base64, StrictDecoderTable) {
  struct Case {
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUI", "Invalid padding"},
      {"QUJDR", "Invalid input length: 5"},
      {"QUJDRUZH\n", "Invalid symbol 10, offset 8."},
      {"QQ==\n", "Invalid symbol 10, offset 4."},
      {"QUJD\r\nQUJD", "Invalid symbol 13, offset 4."},
      {"QU JD", "Invalid symbol 32, offset 2."},
      {" QUJD", "Invalid symbol 32, offset 0."},
      {"QQ-_", "Invalid symbol 45, offset 2."},
      {"\xc3\xa9QQ=", "Invalid symbol 195, offset 0."},
      {"=QQ=", "Invalid symbol 61, offset 0."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"QUJD=", "Invalid symbol 61, offset 4."},
      {"QQ===", "Invalid symbol 61, offset 2."},
      {"QQ==QUJD", "Invalid symbol 61, offset 2."},
      {"QQ=A", "Invalid symbol 61, offset 2."},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUK=", "Invalid last symbol 75, offset 2."},
      // The bad byte comes first even when the length is also off by one:
      // the first bad byte is named, not the last one.
      {"Q\nUJ\n", "Invalid symbol 10, offset 1."},
      // A lone symbol is a length fault even though padding is also missing.
      {"QUJDQ", "Invalid input length: 5"},
      // A lone symbol with non-zero spare bits is still a length fault.
      {"QUJD/", "Invalid input length: 5"},
      // Missing padding is named before the spare bits of the last symbol.
      {"QR", "Invalid padding"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(Base64, DecodesCanonicalInput) {
  EXPECT_EQ(as_text(*base64_decode("")), "");
  EXPECT_EQ(as_text(*base64_decode("QQ==")), "A");
  EXPECT_EQ(as_text(*base64_decode("QUI=")), "AB");
  EXPECT_EQ(as_text(*base64_decode("QUJD")), "ABC");
  EXPECT_EQ(as_text(*base64_decode("//79/A==")), std::string("\xff\xfe\xfd\xfc", 4));
}
