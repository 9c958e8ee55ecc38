/*
 * Checks split_command_line against a table of lines and the splits the C runtime's rules give. It
 * also checks that every line join_command_line builds splits back into the program and the exact
 * arguments. Results are compared as UTF-8 through as_utf8.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include "text.h"

namespace {

std::vector<std::string> as_utf8(const std::vector<std::u16string>& args) {
  std::vector<std::string> out;
  for (const auto& arg : args) out.push_back(utf16_to_utf8(arg));
  return out;
}

TEST(SplitCommandLine, FollowsTheCRuntimesRules) {
  struct Case {
    const char* name;
    std::u16string line;
    std::vector<std::string> args;
  };
  // Each case covers one rule: the program name's quotes with no escapes, blank runs, empty quoted
  // arguments, halved or escaping backslash runs, doubled quotes inside quotes, an unclosed quote
  // running to the end, and characters beyond one UTF-16 unit.
  const Case cases[] = {
      {"empty line", u"", {}},
      {"program only", u"kiv.exe", {"kiv.exe"}},
      {"quoted program with a blank", u"\"C:\\Program Files\\kiv.exe\" token", {"C:\\Program Files\\kiv.exe", "token"}},
      {"program keeps its backslashes", u"C:\\kiv\\ a", {"C:\\kiv\\", "a"}},
      {"quotes inside the program name only switch", u"C:\\\"a b\"\\kiv.exe x", {"C:\\a b\\kiv.exe", "x"}},
      {"runs of blanks and tabs", u"kiv  \t setup\t claude-code  ", {"kiv", "setup", "claude-code"}},
      {"empty quoted arguments", u"kiv \"\" x \"\"", {"kiv", "", "x", ""}},
      {"blank inside quotes", u"kiv \"a b\" \"c\td\"", {"kiv", "a b", "c\td"}},
      {"quoted part inside an argument", u"kiv a\"b c\"d", {"kiv", "ab cd"}},
      {"escaped quote", u"kiv a\\\"b", {"kiv", "a\"b"}},
      {"backslashes without a quote are literal", u"kiv C:\\a\\\\b\\", {"kiv", "C:\\a\\\\b\\"}},
      {"even backslashes before a quote halve", u"kiv a\\\\\"b c\"", {"kiv", "a\\b c"}},
      {"odd backslashes before a quote escape it", u"kiv a\\\\\\\"b", {"kiv", "a\\\"b"}},
      {"two quotes inside quotes are one", u"kiv \"a\"\"b\"", {"kiv", "a\"b"}},
      {"three quotes", u"kiv \"\"\"", {"kiv", "\""}},
      {"an open quote runs to the end", u"kiv \"a b", {"kiv", "a b"}},
      {"unicode",
       u"kiv caf\u00e9 \u4e2d\u6587 \U0001F600",
       {"kiv", "caf\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80"}},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags any failure with the case's name, since the cases share one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_utf8(split_command_line(c.line)), c.args);
  }
}

TEST(JoinCommandLine, SplitGivesTheArgumentsBack) {
  // The sets cover empty arguments, lone blanks and tabs, quotes alone or doubled, backslashes
  // before a quote or at the end of a quoted argument, and non-ASCII text.
  const std::vector<std::vector<std::u16string>> cases = {
      {},
      {u"token"},
      {u"", u"a b", u"\t", u" "},
      {u"a\"b", u"\"", u"\"\"", u"\"a b\""},
      {u"C:\\dir\\", u"C:\\dir with blank\\", u"\\\\server\\share", u"\\\"", u"a\\\\\"b"},
      {u"/c", u"start", u"", u"https://app.example/#account"},
      {u"caf\u00e9", u"\U0001F600 x"},
  };
  for (const auto& args : cases) {
    // The program path holds a blank, so the join must quote it for the split to keep it whole.
    const std::u16string line = join_command_line(u"C:\\Program Files\\kiv\\kiv.exe", args);
    SCOPED_TRACE(utf16_to_utf8(line));
    std::vector<std::u16string> expected{u"C:\\Program Files\\kiv\\kiv.exe"};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(split_command_line(line), expected);
  }
  // The exact text: the empty argument becomes "", and arguments with no blank stay unquoted, even
  // with / or #.
  EXPECT_EQ(join_command_line(u"cmd", {u"/c", u"start", u"", u"https://a/#account"}),
            u"\"cmd\" /c start \"\" https://a/#account");
}

}  // namespace
