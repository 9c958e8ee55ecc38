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
}

}  // namespace
