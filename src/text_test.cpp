#include "text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, AsciiCaseBlindEquality) {
  struct Row {
    std::string_view a, b;
    bool equal;
  };
  const Row rows[] = {
      {"Bearer", "bearer", true},
      {"X-KIV-Proxy", "x-kiv-proxy", true},
      {"", "", true},
      {"bearer", "bearer ", false},
      {"[", "{", false},                // 0x5B and 0x7B differ by 32 but are not letters
      {"\xC3\x89", "\xC3\xA9", false},  // only ASCII letters fold
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " / " + std::string(row.b));
    EXPECT_EQ(ascii_iequals(row.a, row.b), row.equal);
  }
  EXPECT_EQ(ascii_lower("Retry-After \xC3\x89"), "retry-after \xC3\x89");
}

TEST(Text, BlanksAndVisibleAscii) {
  EXPECT_EQ(trim_blanks(" \t key \t"), "key");
  EXPECT_EQ(trim_blanks("\nkey\r"), "\nkey\r");  // only spaces and tabs
  EXPECT_EQ(trim_blanks(" \t"), "");

  EXPECT_TRUE(is_visible_ascii_or_tab("Bearer abc~\t!"));
  EXPECT_TRUE(is_visible_ascii_or_tab(""));
  const std::string_view refused[] = {"a\x7F", "a\x1F", "\r", std::string_view("a\0b", 3), "caf\xC3\xA9"};
  for (const std::string_view bad : refused) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    EXPECT_FALSE(is_visible_ascii_or_tab(bad));
  }
  // Each byte value at each place of a longer text: the checks eight bytes at
  // a time must agree with the rule byte by byte, borrows and carries included.
  for (int byte = 0; byte < 256; ++byte) {
    const bool allowed = byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text(19, '~');
      text[at] = static_cast<char>(byte);
      if (at + 1 < text.size()) text[at + 1] = ' ';
      ASSERT_EQ(is_visible_ascii_or_tab(text), allowed) << "byte " << byte << " at " << at;
    }
  }
}

TEST(Text, Utf16ConvertsBothWaysAndMarksFaults) {
  EXPECT_EQ(utf8_to_utf16("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"), u"a\u00e9\u4e2d\U0001F600");
  EXPECT_EQ(utf8_to_utf16("a\xFF"
                          "b"),
            u"a\uFFFDb");
  EXPECT_EQ(utf8_to_utf16(""), u"");
  EXPECT_EQ(utf16_to_utf8(u"a\u00e9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
  // Lone surrogates: a high one at the end, a low one alone, a high one before a non-surrogate.
  const std::u16string lone{u'a', char16_t(0xD800), u'b', char16_t(0xDC00), char16_t(0xDBFF)};
  for (const UnpairedSurrogate mode : {UnpairedSurrogate::Replace, UnpairedSurrogate::Keep}) {
    SCOPED_TRACE(mode == UnpairedSurrogate::Replace ? "replace" : "keep");
    const std::string expected = mode == UnpairedSurrogate::Replace ? "a\xEF\xBF\xBD"
                                                                      "b\xEF\xBF\xBD\xEF\xBF\xBD"
                                                                    : "a\xED\xA0\x80"
                                                                      "b\xED\xB0\x80\xED\xAF\xBF";
    EXPECT_EQ(utf16_to_utf8(lone, mode), expected);
  }
}

TEST(Text, PathsAsUtf8) {
  namespace fs = std::filesystem;
  struct Row {
    const char* name;
    fs::path path;
    std::string text;
  };
  const Row rows[] = {
      {"ascii", fs::path("kiv.exe"), "kiv.exe"},
      {"two and three bytes", fs::path(u8"Zo\u00EB \u20AC"), "Zo\xC3\xAB \xE2\x82\xAC"},
      {"four bytes", fs::path(u8"\U0001F511"), "\xF0\x9F\x94\x91"},
      {"empty", fs::path(), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(path_text(row.path), row.text);
  }
  const fs::path joined = fs::path(u8"Zo\u00EB") / u8"\u0441\u0435\u043A\u0440\u0435\u0442.json";
  EXPECT_EQ(path_text(joined), std::string("Zo\xC3\xAB") + char(fs::path::preferred_separator) +
                                   "\xD1\x81\xD0\xB5\xD0\xBA\xD1\x80\xD0\xB5\xD1\x82.json");
  // What the path type can hold beyond text becomes U+FFFD instead of failing:
  // a lone surrogate in a wide path, a stray byte in a narrow one.
  if constexpr (sizeof(fs::path::value_type) == 2) {
    const fs::path::string_type units{fs::path::value_type('a'), fs::path::value_type(0xD800)};
    EXPECT_EQ(path_text(fs::path(units)), "a\xEF\xBF\xBD");
  } else {
    EXPECT_EQ(path_text(fs::path(std::string("a\xFF"))), "a\xEF\xBF\xBD");
  }
}

}  // namespace
