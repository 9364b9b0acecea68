/*
 * Pins the base64 encoder to the standard padded alphabet and the decoder to a looser reading that
 * skips layout and padding but gives no value at all for a foreign character.
 */
#include <gtest/gtest.h>

#include <string>

#include "tolvin/dns/base64.hpp"

namespace {

using tolvin::dns::b64;
using tolvin::dns::b64_decode;

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(b64(plain), coded) << plain;
    EXPECT_EQ(b64_decode(coded), plain) << coded;
  }
}

TEST(Base64, AllByteValuesRoundTripAndUseTheStandardAlphabet) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string coded = b64(all);
  // 256 bytes are 85 groups of three and one byte over, so 86 groups of four characters: 344 with
  // padding.
  EXPECT_EQ(coded.size(), 344u);
  EXPECT_EQ(coded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  // Both characters must occur, which an encoder using the URL alphabet would fail.
  EXPECT_NE(coded.find('+'), std::string::npos);
  EXPECT_NE(coded.find('/'), std::string::npos);
  EXPECT_EQ(b64_decode(coded), all);
}

TEST(Base64, DecodingIsLenientAboutLayoutAndPadding) {
  EXPECT_EQ(b64_decode("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(b64_decode(" Zm9v\tYm\fE "), "fooba");
  EXPECT_EQ(b64_decode("Zm9vYg"), "foob");       // no padding
  EXPECT_EQ(b64_decode("Zm9vY"), "foo");         // a single trailing character is dropped
  EXPECT_EQ(b64_decode("Z=m=9=v"), "foo");       // "=" is skipped anywhere
  EXPECT_EQ(b64_decode("===="), "");
}

TEST(Base64, DecodingRefusesCharactersOutsideTheAlphabet) {
  // A vertical tab is refused although tab, form feed and line ends are skipped, and a bad
  // character after a complete group still voids the whole result.
  for (const char* bad : {"Zm9-", "Zm9_", "Zm9v\vYmFy", "Zm9v.", "\xC3\xA9"}) EXPECT_EQ(b64_decode(bad), std::nullopt) << bad;
}

}  // namespace
