/*
 * Windows tests that drive a helper program through the argument, run, spawn and startup code and
 * check what it reports. Argument lists are sent through the join and split back by the child, and
 * split_command_line is compared with CommandLineToArgvW. run_command and run_captured are checked
 * for trimming, exit status, invalid UTF-8, null input, program lookup and heavy output on both
 * streams. Spawn tests have the helper write a report file and signal a named event, which the
 * test waits on before reading the report.
 */
#include <windows.h>
// clang-format off
#include <shellapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/captured_run.h"
#include "platform/command_line.h"
#include "platform/command_runner.h"
#include "platform/error_text.h"
#include "platform/spawn.h"
#include "platform/windows_test_support.h"
#include "testing/temp_dir.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

// Reads in binary, so the report's bytes come back with no newline translation.
std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The arguments reach a child exactly: quoted by our join, split by the
// child's own command_line_arguments.
TEST(CommandLineWindows, ArgumentsReachAChildWhole) {
  // The cases cover empty arguments, tabs and runs of blanks, quotes, backslashes before a quote
  // or at the end, and non-ASCII UTF-8.
  const std::vector<std::vector<std::string>> cases = {
      {"token"},
      {"", "a b", "\t", "two  blanks"},
      {"a\"b", "\"", "\"quoted\"", "\\\"", "C:\\dir\\", "C:\\dir with blank\\"},
      {"caf\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80 x"},
  };
  for (const auto &args : cases) {
    // Each case has a different count (1, 4, 6, 3), so the count alone tells which case failed.
    SCOPED_TRACE(args.size());
    std::vector<std::string> with_mode{"args"};
    with_mode.insert(with_mode.end(), args.begin(), args.end());
    auto run = run_captured(wintest::helper(), with_mode);
    ASSERT_TRUE(run.has_value());
    std::string expected;
    // The output expected is each argument followed by a NUL byte.
    for (const auto &arg : args) expected += arg + '\0';
    EXPECT_EQ(run->out, expected);
    EXPECT_EQ(run->exit_status, 0);
  }
}

// The system's own splitter agrees wherever its rules are the C runtime's
// (it differs only on two quotes inside quotes, which it reads the old way).
TEST(CommandLineWindows, SplitAgreesWithTheSystemsSplitter) {
  const char16_t *lines[] = {
      u"kiv.exe a b",
      u"\"C:\\Program Files\\kiv.exe\" \"a b\" c\\d \"e\\\\\" f\\\\\\\"g",
      u"kiv \"\" \t x\t\"\"",
      u"kiv a\"b c\"d \\\\server\\share \"C:\\dir\\\\\"",
      u"kiv caf\u00e9 \U0001F600",
  };
  for (const char16_t *line : lines) {
    const std::wstring wide(line, line + std::char_traits<char16_t>::length(line));
    SCOPED_TRACE(utf16_to_utf8(line));
    int count = 0;
    wchar_t **system_args = ::CommandLineToArgvW(wide.c_str(), &count);
    ASSERT_NE(system_args, nullptr);
    std::vector<std::u16string> expected;
    for (int i = 0; i < count; ++i) {
      const std::wstring arg(system_args[i]);
      expected.emplace_back(arg.begin(), arg.end());
    }
    ::LocalFree(system_args);
    EXPECT_EQ(split_command_line(line), expected);
  }
}

TEST(CommandLineWindows, TheProgramsOwnArgumentsComeFromTheSystem) {
  // With a count of 0 and a null argv, the arguments come from the system's own command line,
  // whose first one is this test binary.
  const std::vector<std::string> args = command_line_arguments(0, nullptr);
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(path_from_utf8(args[0]).filename(), "platform_test.exe");
}

TEST(RunCommandWindows, OutputAndExitCodes) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    bool ok;
    std::string output;
  };
  // Standard output then standard error are joined and trimmed. A non-zero exit fails but keeps
  // what was printed, and invalid UTF-8 is replaced.
  const Case cases[] = {
      {"stdout then stderr, outer white space trimmed", {"print", "x\n", "y\n", "0"}, true, "x\ny"},
      {"exit 1 with nothing printed", {"print", "", "", "1"}, false, ""},
      {"exit 3 keeps what it printed", {"print", " failed here \r\n", "", "3"}, false, "failed here"},
      {"invalid UTF-8 replaced",
       {"print", "a\xFF", "b", "0"},
       true,
       "a\xEF\xBF\xBD"
       "b"},
      {"standard input is the null device", {"stdin"}, true, "end at once"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const CommandOutput out = run_command(nullptr, path_text(wintest::helper()), c.args);
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.output, c.output);
  }
}

TEST(RunCommandWindows, NamesAreFoundInTheSystemFolderAndMissingOnesSaySo) {
  // "cmd" has neither a folder nor an extension, so find_program adds ".exe" and finds it in the
  // system folder first.
  const CommandOutput echoed = run_command(nullptr, "cmd", {"/c", "echo", "found"});
  EXPECT_TRUE(echoed.ok);
  EXPECT_EQ(echoed.output, "found");
  const CommandOutput missing = run_command(nullptr, "kiv-no-such-program-here", {"x"});
  EXPECT_FALSE(missing.ok);
  // A program that can't be found reports the system's file-not-found text after the program's
  // name.
  EXPECT_EQ(missing.output, "couldn't run kiv-no-such-program-here: " +
                                system_error_text(std::error_code(ERROR_FILE_NOT_FOUND, std::system_category())));
}

TEST(RunCommandWindows, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far more output than a default pipe buffer holds on each stream, so the child stalls unless
  // both streams are drained together.
  auto run = run_captured(wintest::helper(), {"flood", "300000"});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, std::string(300000, 'a'));
  EXPECT_EQ(run->err, std::string(300000, 'b'));
  EXPECT_EQ(run->exit_status, 0);
}

// A process without a console (the detached automatic update) starts its
// captured children without a console window: they get a console of their
// own that has none (wine, with no display, can't make one that has a window).
TEST(RunCommandWindows, ChildrenOfAProcessWithoutAConsoleGetNoWindow) {
  const kivtest::TempDir dir("kiv-console");
  wintest::NamedEvent done;
  const fs::path report = dir / "report";
  // Started detached, the helper has no console; it then runs a captured child and writes what
  // that child found into report.
  ASSERT_EQ(spawn_detached(wintest::helper(), {"run-captured", path_text(report), done.name(), "console"}),
            std::error_code());
  ASSERT_TRUE(done.wait());
  // The captured child had a console but no window.
  EXPECT_EQ(slurp(report), "window=0 console=1");
}

TEST(SpawnWindows, DetachedChildOutlivesItsParentWithNullStreams) {
  const kivtest::TempDir dir("kiv-spawn");
  wintest::NamedEvent done, opened;
  const fs::path report = dir / "report";
  // The parent helper spawns a detached child and exits. That child writes the report only after
  // its parent has gone, and ends it with "outlived".
  auto parent = run_captured(wintest::helper(), {"spawn-detached", path_text(report), done.name(), opened.name()});
  ASSERT_TRUE(parent.has_value());
  ASSERT_EQ(parent->exit_status, 0);
  ASSERT_TRUE(done.wait());
  // No console; every standard stream is the null device (a character device).
  EXPECT_EQ(slurp(report), "console=0 in=2 out=2 err=2 outlived");
}

TEST(SpawnWindows, WindowlessChildRunsAndMissingProgramsAreTheSystemsError) {
  const kivtest::TempDir dir("kiv-spawn");
  wintest::NamedEvent done;
  const fs::path report = dir / "report";
  ASSERT_EQ(spawn_without_window(wintest::helper(), {"report", path_text(report), done.name()}), std::error_code());
  ASSERT_TRUE(done.wait());
  // Only the part from the first space onward is compared, which leaves the first field out.
  EXPECT_EQ(slurp(report).substr(slurp(report).find(' ')), " in=2 out=2 err=2");
  // A missing program is no_such_file_or_directory, both for a full path and for a bare name that
  // was looked up.
  EXPECT_EQ(spawn_detached(dir / "missing.exe", {"proxy"}), std::errc::no_such_file_or_directory);
  EXPECT_EQ(spawn_without_window("kiv-no-such-program-here", {}), std::errc::no_such_file_or_directory);
}

TEST(StartupWindows, OutputIsWrittenByteForByte) {
  auto run = run_captured(wintest::helper(), {"newlines"});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "a\nb\n");
  EXPECT_EQ(run->err, "c\n");
}

TEST(StartupWindows, MainThreadStackOverflowIsReported) {
  // Wine hands the overflow to its debugger, which at times never returns.
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "runs on Windows only";
  }
  auto run = run_captured(wintest::helper(), {"overflow"});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->err, "\nthread 'main' has overflowed its stack\nfatal runtime error: stack overflow\n");
  // Compared as DWORD, because the exception code is above the largest int and comes back as a
  // negative status.
  EXPECT_EQ(static_cast<DWORD>(run->exit_status), static_cast<DWORD>(EXCEPTION_STACK_OVERFLOW));
}

}  // namespace
