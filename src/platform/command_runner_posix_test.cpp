/*
 * Runs real commands through sh -c and checks the joined and trimmed output, exit codes, an end by
 * a signal, invalid UTF-8 replacement, standard input on the null device, large output on both
 * streams, the child's default SIGPIPE, and the recorder.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "platform/command_runner.h"
#include "testing/temp_dir.h"

TEST(RunCommand, MissingProgramSaysSoWithTheSystemText) {
  auto out = run_command(nullptr, "kiv-no-such-program-here", {"x"});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.output, "couldn't run kiv-no-such-program-here: No such file or directory");
}

TEST(RunCommand, OutputAndExitCodes) {
  struct Case {
    const char* name;
    const char* script;
    bool ok;
    std::string output;
    bool signalled = false;
  };
  // "exit 143" is a plain exit even though shells report death by SIGTERM as 128 + 15. Only a real
  // kill sets signalled.
  const Case cases[] = {
      {"stdout then stderr, outer white space trimmed", "printf 'x\\n'; printf 'y\\n' >&2", true, "x\ny"},
      {"stderr written first still comes after stdout", "printf 'b' >&2; sleep 0.1; printf 'a'", true, "ab"},
      {"exit 1 with nothing printed", "exit 1", false, ""},
      {"exit 3 keeps what it printed", "printf ' failed here \\n'; exit 3", false, "failed here"},
      {"exit 143 is an exit, not a signal", "exit 143", false, ""},
      {"ended by SIGTERM", "printf 'started'; kill -TERM $$; echo survived", false, "started", true},
      {"invalid UTF-8 replaced", "printf 'a\\377b\\342\\202'", true,
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"stdin is the null device", "cat; printf done", true, "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_command(nullptr, "sh", {"-c", c.script});
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.output, c.output);
    EXPECT_EQ(out.signalled, c.signalled);
  }
}

TEST(RunCommand, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Each stream gets 200000 bytes, far more than a pipe buffer commonly holds, so the child would
  // block unless both pipes are read while it runs.
  auto out = run_command(nullptr, "sh",
                         {"-c", "head -c 200000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero | tr '\\0' b >&2"});
  EXPECT_TRUE(out.ok);
  ASSERT_EQ(out.output.size(), 400000u);
  EXPECT_EQ(out.output.front(), 'a');
  EXPECT_EQ(out.output.back(), 'b');
}

TEST(RunCommand, ChildGetsTheDefaultSigpipeBack) {
  // The program ignores SIGPIPE for itself; a child that is sent one must die of it.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  CommandOutput out = run_command(nullptr, "sh", {"-c", "kill -PIPE $$; echo survived"});
  // The program's own SIGPIPE setting is put back before any check, so a failed expectation can't
  // leave it ignored.
  std::signal(SIGPIPE, previous);
  // The child died of SIGPIPE, so "survived" never prints and ok is false.
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.output, "");
}

TEST(RunCommand, RecorderRecordsAndRunsNothing) {
  auto recorder = std::make_shared<CommandRecorder>();
  const kivtest::TempDir dir;
  const auto marker = dir / "marker";
  auto out = run_command(recorder, "launchctl", {"bootstrap", "gui/0", "/tmp/a b.plist"});
  // The recorded line only joins with spaces: the empty argument shows as two spaces in a row, and
  // the blank in "a b.plist" is not quoted.
  auto touch = run_command(recorder, "touch", {marker.string(), "", "z"});
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.output, "");
  EXPECT_TRUE(touch.ok);
  // The marker file doesn't exist, so touch never ran.
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(recorder->lines(),
            (std::vector<std::string>{"launchctl bootstrap gui/0 /tmp/a b.plist", "touch " + marker.string() + "  z"}));
}
