// The built `kiv` as a process: what it prints where, and its exit status,
// for the command line's own outputs and a broken environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "exit_status.h"
#include "kiv_version.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

// A clean home and configuration, so nothing of the machine's own setup leaks in.
class CliE2e : public testing::Test {
 protected:
  // Runs the built kiv with a temporary home and configuration. Caller entries replace the
  // defaults of the same name. The 20-second limit turns a hang into a failure instead of a stuck
  // test run.
  kivtest::ProcessResult kiv(const std::vector<std::string>& args,
                             std::map<std::string, std::optional<std::string>> env = {}) {
    kivtest::ProcessOptions options;
    options.env = {{"HOME", home_.path().string()},  {"XDG_CONFIG_HOME", (home_.path() / ".config").string()},
                   {"KIV_CONFIG_DIR", std::nullopt}, {"KIV_KEYSTORE", "file"},
                   {"NO_COLOR", std::nullopt},       {"CLICOLOR_FORCE", std::nullopt}};
    for (auto& [name, value] : env) options.env[name] = value;
    options.time_limit = std::chrono::seconds(20);
    return kivtest::run_process(KIV_BIN, args, options);
  }

  kivtest::TempDir home_;
};

TEST_F(CliE2e, VersionGoesToStandardOutput) {
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    auto r = kiv({flag});
    EXPECT_TRUE(e2e::exited_with(r, 0));
    // The expected text is built from the same KIV_VERSION macro as the program, so the check
    // follows any version change.
    EXPECT_EQ(r.out, "kiv " KIV_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliE2e, BareKivPrintsTheHelpOnStandardErrorWithStatusTwo) {
  auto bare = kiv({});
  EXPECT_TRUE(e2e::exited_with(bare, 2));
  EXPECT_EQ(bare.out, "");
  // Bare kiv prints the help on standard error and exits 2. --help prints it on standard output
  // and exits 0. The last comparison pins the two texts as identical.
  EXPECT_TRUE(bare.err.starts_with("Usage: kiv <COMMAND>\n\nCommands:\n  pair ")) << bare.err;

  auto help = kiv({"--help"});
  EXPECT_TRUE(e2e::exited_with(help, 0));
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out, bare.err);
}

TEST_F(CliE2e, ABrokenEnvironmentFailsCommandsButNotHelp) {
  // An unsupported key store makes an ordinary command fail with status 1 and a one-line message,
  // with nothing on standard output.
  auto status = kiv({"status"}, {{"KIV_KEYSTORE", "bogus"}});
  EXPECT_TRUE(e2e::exited_with(status, 1));
  EXPECT_EQ(status.out, "");
  EXPECT_EQ(status.err, "kiv: KIV_KEYSTORE=bogus is not supported; use `file` or leave it unset\n");

  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"--version"}, {"help", "status"}}) {
    SCOPED_TRACE(args[0]);
    // Help and version must still succeed with the key store broken and HOME unset too. This holds
    // for the help subcommand as well as the flags.
    auto r = kiv(args, {{"KIV_KEYSTORE", "bogus"}, {"HOME", std::nullopt}});
    EXPECT_TRUE(e2e::exited_with(r, 0));
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(r.out.empty());
  }
}

TEST_F(CliE2e, AMistypedToolIsRefusedWithASuggestion) {
  auto r = kiv({"setup", "claud-code"});
  EXPECT_TRUE(e2e::exited_with(r, 2));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: invalid value 'claud-code' for '<TOOL>'\n"
            "  [possible values: claude-code, codex, opencode, omp, hermes, other]\n"
            "\n"
            "  tip: a similar value exists: 'claude-code'\n"
            "\n"
            "For more information, try '--help'.\n");
}

TEST_F(CliE2e, AutomaticUpdateRunEndsAtOnceWhenSwitchedOff) {
  // The spaces around 0 show that the switch's value is trimmed. A switched-off automatic run
  // prints nothing and exits 0.
  auto r = kiv({"update", "--auto"}, {{"KIV_AUTO_UPDATE", " 0 "}});
  EXPECT_TRUE(e2e::exited_with(r, 0));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliE2e, ColourOnlyWhenForcedAndNotRefused) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    bool coloured;
  };
  // The output goes to a pipe, so colour appears only with CLICOLOR_FORCE, and NO_COLOR overrides
  // CLICOLOR_FORCE.
  const Case cases[] = {
      {"a pipe", {}, false},
      {"forced", {{"CLICOLOR_FORCE", "1"}}, true},
      {"forced but refused", {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = kiv({"setup", "claud-code"}, c.env);
    EXPECT_TRUE(e2e::exited_with(r, 2));
    // Coloured output must start with the bold-red "error:" sequence, and uncoloured output must
    // contain no escape byte anywhere.
    EXPECT_EQ(r.err.find("\x1b[1m\x1b[31merror:\x1b[0m") == 0, c.coloured) << r.err;
    EXPECT_EQ(r.err.find('\x1b') != std::string::npos, c.coloured);
  }
}

// Runs kiv with standard output (fd 1) or error (fd 2) closed or on a pipe nobody reads.
int status_with_stream_gone(const std::vector<std::string>& args, int fd, bool closed) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // The read end is closed at once, so any write to the write end finds no reader.
  close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so the child never waits on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (closed) {
    posix_spawn_file_actions_addclose(&actions, fd);
  } else {
    posix_spawn_file_actions_adddup2(&actions, fds[1], fd);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // SIGPIPE is reset to its default action in the child even if the test runner ignores it. A
  // write into the dead pipe would therefore kill kiv unless kiv guards against it.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv_text{KIV_BIN};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, KIV_BIN, &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent drops its copy of the write end, leaving the child as the pipe's only writer.
  close(fds[1]);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal maps to 1000 plus the signal number, which no exit status can equal, so a
  // kill shows in the comparison. -1 means the pipe or the spawn failed.
  if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

TEST_F(CliE2e, AGoneStandardStreamNeverKillsTheProgram) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int fd;
    bool closed;
    int status;
  };
  // Help exits 0 and a refused tool exits 2. These statuses must not change when the stream being
  // written to is closed or unread.
  const Case cases[] = {
      {"help into a closed pipe", {"--help"}, 1, false, 0},
      {"help with standard output closed", {"--help"}, 1, true, 0},
      {"an error into a closed pipe", {"setup", "nano"}, 2, false, 2},
      {"an error with standard error closed", {"setup", "nano"}, 2, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_with_stream_gone(c.args, c.fd, c.closed), c.status);
  }
}

}  // namespace
