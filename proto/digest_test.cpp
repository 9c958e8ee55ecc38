/*
 * Known-answer tests for the SHA-256 and SHA-384 wrappers, compared through hex_lower, plus hex
 * output for edge byte values and for empty input.
 */
#include "proto/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Digest, KnownAnswers) {
  // The million-'a' input is the long-message example. SCOPED_TRACE shows only its first eight
  // bytes.
  const std::string million_a(1000000, 'a');
  struct Case {
    std::string_view input;
    std::string_view sha256;
    std::string_view sha384;
  };
  // FIPS 180-2 examples and the empty string.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input.substr(0, 8)));
    EXPECT_EQ(hex_lower(sha256(c.input)), c.sha256);
    EXPECT_EQ(hex_lower(sha384(c.input)), c.sha384);
  }
}

TEST(Digest, HexIsLowercaseTwoDigitsPerByte) {
  const Bytes bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
  // Empty input gives an empty string, not an error.
  EXPECT_EQ(hex_lower(Bytes{}), "");
}

}  // namespace
