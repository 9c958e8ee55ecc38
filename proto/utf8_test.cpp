/*
 * Checks the UTF-8 helpers on hand-built byte strings. It covers validity and lossy repair with
 * one replacement per maximal invalid part. It also covers decode and append round trips for each
 * encoded length, counting, and trimming by whole white-space characters only.
 */
#include "proto/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(IsValidUtf8, RefusesMalformedSequences) {
  const std::pair<std::string_view, bool> cases[] = {
      {"plain ascii", true},
      {std::string_view("nul \0 inside", 12), true},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", true},  // é € 😀 U+10FFFF
      {"\xC0\xAF", false},                                                // overlong "/"
      {"\xE0\x80\xAF", false},                                            // overlong, three bytes
      {"\xED\xA0\x80", false},                                            // a surrogate
      {"\xF4\x90\x80\x80", false},                                        // past U+10FFFF
      {"\xE2\x82", false},                                                // cut off
      {"\x80", false},                                                    // a lone continuation byte
      {"\xFF", false},
  };
  for (auto [bytes, valid] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
    EXPECT_EQ(is_valid_utf8(bytes), valid);
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPart) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // In the overlong case, 0xC0 is never a lead byte and 0xAF is a lone continuation, so each gets
  // a replacement. In the surrogate case, 0xED allows a second byte only up to 0x9F, so 0xA0
  // fails, and it and 0x80 then each get one too, making three.
  const Case cases[] = {
      {"ascii", "abc", "abc"},
      {"valid multi-byte", "\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80", "\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + r + "b"},
      {"truncated three-byte sequence is one replacement",
       "\xE2\x82"
       "A",
       r + "A"},
      {"overlong two-byte", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"truncated at the end", "x\xF0\x9F\x98", "x" + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

TEST(Utf8, DecodeAndAppendRoundTripEveryLength) {
  // One value per encoded length, 1 to 4 bytes, plus U+10FFFF as the top; the leading x makes
  // decode start at offset 1.
  for (const char32_t c : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    std::string text = "x";
    append_utf8(text, c);
    char32_t back = 0;
    EXPECT_EQ(decode_utf8(text, 1, back), text.size() - 1);
    EXPECT_EQ(back, c);
    EXPECT_EQ(utf8_length(text), 2u);
  }
  // The a counts 1 and 0xFF counts 1; the cut-off 0xE2 0x82 counts 2, one per byte, where
  // utf8_lossy gives it a single replacement.
  EXPECT_EQ(utf8_length("a\xFF\xE2\x82"), 4u);  // each invalid byte counts one
}

TEST(Utf8, TrimWhiteSpaceTakesWholeCharactersOnly) {
  // In "key\x80\x85" the backward scan tries lengths 1 to 4 ending at the last byte, none decodes,
  // so it stops. A lone 0x85 byte is not NEL, which needs 0xC2 0x85.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \t\r\n\v\f key \t", "key"},
      {"\xC2\xA0\xE3\x80\x80key\xE2\x80\xA8\xC2\x85", "key"},  // no-break, ideographic, line separator, NEL
      {"\xE2\x80\x8B key", "\xE2\x80\x8B key"},                // zero width space is not white space
      {"key\x80\x85", "key\x80\x85"},                          // a stray continuation byte is kept
      {"\xA0key", "\xA0key"},
      {"\xE2\x80key", "\xE2\x80key"},  // a cut-off sequence is kept
      {" \xC2\xA0 ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(in)));
    EXPECT_EQ(trim_white_space(in), out);
  }
}

}  // namespace
