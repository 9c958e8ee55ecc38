#include "proto/base64url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Known {
  std::string_view bytes;
  std::string_view url;
  std::string_view standard;
};

// RFC 4648, section 10, plus bytes that differ between the two alphabets.
const Known kKnown[] = {
    {"", "", ""},
    {"f", "Zg", "Zg=="},
    {"fo", "Zm8", "Zm8="},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg", "Zm9vYg=="},
    {"fooba", "Zm9vYmE", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "-_8", "+/8="},
    {std::string_view("\x00\x00\x00", 3), "AAAA", "AAAA"},
};

TEST(Base64Url, EncodesAndDecodesKnownTexts) {
  for (const Known& k : kKnown) {
    SCOPED_TRACE(std::string(k.url));
    EXPECT_EQ(base64url_encode(k.bytes), k.url);
    EXPECT_EQ(base64_encode(k.bytes), k.standard);
    EXPECT_EQ(base64url_decode(k.url), bytes_of(k.bytes));
    EXPECT_EQ(base64_decode(k.standard), bytes_of(k.bytes));
  }
}

TEST(Base64Url, RefusesEverythingButTheCanonicalText) {
  const std::string_view kRefused[] = {
      "Zg=",     // padding
      "Zg==",    // padding
      "Zh",      // unused bits of the last character set
      "Zm9",     // unused bits of the last character set
      "Z",       // a length no byte string has
      "Zm+v",    // standard alphabet
      "Zm/v",    // standard alphabet
      "Zm9v\n",  // white space is the caller's to trim
      " Zm9v",  "Zm9v.", std::string_view("Zm\0v", 4), "Zm9v\xc3\xa9",
  };
  for (std::string_view text : kRefused) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(base64url_decode(text));
  }
}

TEST(Base64Url, StandardFormNeedsItsPadding) {
  const std::string_view kRefused[] = {
      "Zg", "Zg=", "Zh==", "Zm9=", "Zg===", "====", "Zg==Zg==", "-_8=", "Z===", "Zm9v\n"};
  for (std::string_view text : kRefused) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(base64_decode(text));
  }
}

TEST(Base64Url, RoundTripsEveryLengthAndByte) {
  Bytes bytes;
  for (std::size_t len = 0; len < 300; ++len) {
    SCOPED_TRACE(len);
    std::string text = base64url_encode(bytes);
    EXPECT_EQ(text.size(), (len * 4 + 2) / 3);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(base64url_decode(text), bytes);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    bytes.push_back(static_cast<std::uint8_t>(len * 37 + 11));
  }
}

}  // namespace
