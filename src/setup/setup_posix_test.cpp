// The setup tests that need POSIX: symlinks, file modes, users, a file size
// limit in a child process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "setup/setup.h"
#include "setup/setup_fixture.h"
#include "setup/undo.h"
#include "testing/process.h"

namespace fs = std::filesystem;

namespace {

class SetupPosixTest : public SetupTest {};

// A path byte that isn't UTF-8 exists only where paths are bytes (Windows
// paths are UTF-16): the texts show it as U+FFFD.
TEST_F(SetupPosixTest, ContextKeepsTheProgramPathReadable) {
  SetupContext ctx = make_setup_context("http://127.0.0.1:1", fs::path("/opt/k\xff/kiv"), CredentialPlan::Chat);
  EXPECT_EQ(ctx.kiv_bin, "/opt/k\xEF\xBF\xBD/kiv");
  EXPECT_EQ(key_command(ctx), "\"/opt/k\xEF\xBF\xBD/kiv\" token");
}

// Something planted at the next backup's name (a symlink to another file of
// the user's) is neither followed nor replaced.
TEST_F(SetupPosixTest, APlantedBackupSymlinkLeavesItsTargetUntouched) {
  const fs::path path = root_ / "claude" / "settings.json";
  write_file(path, "the user's settings");
  write_file(root_ / "precious", "not to be overwritten");
  fs::create_symlink(root_ / "precious", path.string() + ".kiv-backup-300");
  std::string log;
  ASSERT_TRUE(write_with_backup(path, "kiv's settings", 300, log));
  EXPECT_EQ(read_file(root_ / "precious"), "not to be overwritten");
  EXPECT_TRUE(fs::is_symlink(path.string() + ".kiv-backup-300"));
  EXPECT_EQ(read_file(path.string() + ".kiv-backup-300-2"), "the user's settings");
  EXPECT_EQ(read_file(path), "kiv's settings");
}

// A write cut short (a size limit, as on a full disk) leaves the old
// settings.json whole: valid JSON, never a cut one.
TEST_F(SetupPosixTest, AWriteFailingHalfWayLeavesTheOldFileWhole) {
  const fs::path path = root_ / "claude" / "settings.json";
  const std::string old = "{\n  \"theme\": \"dark\"\n}\n";
  write_file(path, old);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string log;
    auto written = write_with_backup(path, "{\n  \"big\": \"" + std::string(10000, 'x') + "\"\n}\n", 400, log);
    ::_exit(!written && written.error().text().starts_with("couldn't write " + path.string() + ": ") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed with the write error";
  EXPECT_EQ(read_file(path), old);
  EXPECT_EQ(names_in(path.parent_path()), (std::vector<std::string>{"settings.json", "settings.json.kiv-backup-400"}));
}

// A harness file the user can't write, in a folder they can, stays as it is:
// --apply and undo's restore fail with the error an in-place write gives, in
// one line, and write nothing else, no backup either. The user is this one
// with the file made read-only (root too: kiv holds root to the file's bits),
// and, when the tests run as root, nobody with another user's file.
TEST_F(SetupPosixTest, AFileTheUserCantWriteStaysAsItIs) {
  const fs::path settings = home_ / ".claude" / "settings.json";
  struct Step {
    const char* name;
    bool undo;
    const char* verb;
  } steps[] = {{"--apply", false, "write"}, {"undo's restore", true, "restore"}};
  struct Who {
    const char* name;
    fs::perms mode;
    bool as_nobody;
  } whos[] = {{"a read-only file", static_cast<fs::perms>(0444), false},
              {"another user's file", static_cast<fs::perms>(0644), true}};
  for (const Step& step : steps) {
    for (const Who& who : whos) {
      SCOPED_TRACE(std::string(step.name) + ", " + who.name);
      if (who.as_nobody && !kivtest::running_as_root()) continue;
      fs::remove_all(home_);
      write_file(settings, "{\"theme\": \"dark\"}\n");
      if (step.undo) apply(Harness::ClaudeCode);  // keeps the user's file as a backup
      const std::optional<std::string> before = read_file(settings);
      const std::vector<std::string> names = names_in(settings.parent_path());
      fs::permissions(settings, who.mode);
      // Only the file is out of bounds: every folder is open to the other user.
      for (const fs::path& folder : {root_, home_, settings.parent_path()}) {
        fs::permissions(folder, static_cast<fs::perms>(0777));
      }
      const std::string expected =
          "couldn't " + std::string(step.verb) + " " + settings.string() + ": Permission denied";
      auto refused = [&] {
        Result<std::string> result = step.undo ? undo_setup(env_, Harness::ClaudeCode)
                                               : setup_harness(env_, Harness::ClaudeCode, context(), true);
        return !result && result.error().text() == expected;
      };
      EXPECT_TRUE(who.as_nobody ? kivtest::in_child_as_nobody(refused) : refused()) << expected;
      EXPECT_EQ(read_file(settings), before);
      EXPECT_EQ(names_in(settings.parent_path()), names);
      EXPECT_EQ(fs::status(settings).permissions(), who.mode);
    }
  }
}

// A symlink planted at a backup's name is never taken for a backup.
TEST_F(SetupPosixTest, APlantedSymlinkIsNeverABackup) {
  write_file(root_ / "d" / "f.kiv-backup-1700000000", "");
  write_file(root_ / "d" / "f", "");
  fs::create_symlink(root_ / "d" / "f", root_ / "d" / "f.kiv-backup-1");
  EXPECT_EQ(find_backups(root_ / "d", "f.kiv-backup-"),
            (std::vector<fs::path>{root_ / "d" / "f.kiv-backup-1700000000"}));
}

}  // namespace
