/*
 * Tests the in-place swap of the executable, the removal of the moved-aside copy, the detached
 * proxy start, the hand-over after an update and the release file name. A fixture gives each test
 * its own temporary folder holding "kiv", and tests list that folder afterwards to show that no
 * temporary or moved-aside file is left. RenameFile lets a test force a failure at the first
 * rename (moving the executable aside) or the second (the new file taking its name). Hand-over
 * cases point the executable at a missing path, so any detached start shows up as an error.
 */
#include "update/update_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>

#include "platform/command_runner.h"
#include "platform/os.h"
#include "platform/paths.h"
#include "text.h"
#include "update/release.h"

namespace fs = std::filesystem;

namespace {

// A fresh folder with an executable "kiv" that holds "old program".
class ReplaceExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The steady-clock stamp plus a process-wide counter keeps folder names distinct between
    // tests. create_directory returns false for an existing folder, which fails the setup rather
    // than reusing stale files.
    static std::atomic<int> count{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = fs::temp_directory_path() /
           path_from_utf8("kiv-update-" + std::to_string(stamp) + "-" + std::to_string(count++));
    ASSERT_TRUE(fs::create_directory(dir_));
    exe_ = dir_ / "kiv";
    write(exe_, "old program");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Returns the folder's file names sorted, so a comparison against an exact list doesn't depend
  // on directory order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(path_text(entry.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  fs::path exe_;
};

// The previous executable goes aside as "{name}.old" (replacing one left by an
// earlier update), the new one takes its name, and a later run removes the old.
TEST_F(ReplaceExecutable, TheNewFileTakesTheNameAndTheOldOneIsMovedAside) {
  // The three names are a plain one, one with ".exe" and one with non-ASCII UTF-8 bytes. Together
  // they show that ".old" is appended to the full name, extension included, and that non-ASCII
  // names survive the path conversions.
  for (const char* name : {"kiv", "kiv.exe", "k\xC3\xAFv.exe"}) {
    SCOPED_TRACE(name);
    const fs::path exe = dir_ / path_from_utf8(name);
    const fs::path old = dir_ / path_from_utf8(std::string(name) + ".old");
    write(exe, "old program");
    // A ".old" left by an earlier update is already there, so moving the executable aside must
    // overwrite it.
    write(old, "an update before");
    auto done = replace_running_executable(exe, "new program");
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_EQ(read(exe), "new program");
    EXPECT_EQ(read(old), "old program");
    remove_old_executable(exe);
    EXPECT_FALSE(fs::exists(old));
    remove_old_executable(exe);  // nothing left to remove: no error, no change
    EXPECT_TRUE(fs::exists(exe));
    fs::remove(exe);
  }
  write(dir_ / "kiv.old", "an update before");
  remove_old_executable("kiv");  // a bare name has no folder: nothing happens
  EXPECT_EQ(names(), std::vector<std::string>{"kiv.old"});
}

TEST_F(ReplaceExecutable, AFailedSecondRenamePutsTheOldExecutableBack) {
  int calls = 0;
  // The first call, which moves the executable aside, really renames. The second call, which moves
  // the new file onto the executable's name, fails with EBUSY without touching the disk. A third
  // call, the put-back, renames for real.
  const RenameFile failing_second = [&](const fs::path& from, const fs::path& to) {
    if (++calls == 2) return std::make_error_code(std::errc::device_or_resource_busy);
    std::error_code error;
    fs::rename(from, to, error);
    return error;
  };
  auto done = replace_running_executable_with(exe_, "new program", failing_second);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, ErrorKind::Failed);
  EXPECT_EQ(done.error().text(), "couldn't replace " + path_text(exe_) + ": " +
                                     std::make_error_code(std::errc::device_or_resource_busy).message());
  // After the put-back the old content is at its name again. names() shows neither "kiv.old" nor
  // the temporary update file, so the temporary file is removed on this failure too.
  EXPECT_EQ(read(exe_), "old program");
  EXPECT_EQ(names(), std::vector<std::string>{"kiv"});
}

TEST_F(ReplaceExecutable, FailuresBeforeTheSwapLeaveTheExecutable) {
  // Every rename fails, so the first one, the move aside, stops the update. Its message is
  // "couldn't move aside" rather than the second rename's "couldn't replace".
  const RenameFile failing_first = [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::permission_denied);
  };
  auto moved = replace_running_executable_with(exe_, "new program", failing_first);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text(), "couldn't move aside " + path_text(exe_) + ": " +
                                      std::make_error_code(std::errc::permission_denied).message());
  EXPECT_EQ(names(), std::vector<std::string>{"kiv"});

  // A folder that doesn't exist makes writing the new file fail before any rename. That is
  // reported as UpdateFailed with advice, unlike the rename failures, which are Failed.
  const fs::path missing = dir_ / "gone" / "kiv";
  auto unwritable = replace_running_executable(missing, "new program");
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().kind, ErrorKind::UpdateFailed);
  // Only the start and end are checked, because the part in parentheses holds the system's error
  // text.
  EXPECT_TRUE(unwritable.error().message.starts_with("couldn't write to " + path_text(dir_ / "gone") + " ("))
      << unwritable.error().message;
  EXPECT_TRUE(unwritable.error().message.ends_with(
      "). Reinstall kiv somewhere you can write to, or run `kiv update` with permission to change it"));

  // A bare name has no parent folder, so the swap refuses before writing anything, and the
  // fixture's folder is left as it was.
  auto bare = replace_running_executable("kiv", "new program");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().message, "can't tell which folder kiv is in");
  EXPECT_EQ(read(exe_), "old program");
  EXPECT_EQ(names(), std::vector<std::string>{"kiv"});
}

TEST(StartUpdatedProxy, AMissingExecutableIsReported) {
  const fs::path missing = fs::temp_directory_path() / "kiv-update-test-missing" / "kiv";
  auto started = start_updated_proxy(missing);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind, ErrorKind::Failed);
  EXPECT_TRUE(started.error().text().starts_with("couldn't start the updated kiv: ")) << started.error().text();
}

// A proxy that stopped for an update hands over through systemd when it is
// the Linux login service's process, else (and when systemctl refuses) by the
// detached start. The updated executable is missing here, so a detached start
// shows as its error and a hand-over without one succeeds.
TEST(HandOverToUpdatedProxy, RestartsTheLoginServiceOnlyFromItsOwnProcess) {
  // This is the exact command expected for a restart. --no-block makes systemctl return without
  // waiting for the restart to finish.
  const std::string restart = "systemctl --user restart --no-block kiv-proxy.service";
  using enum RecordedOutcome;
  struct Case {
    const char* name;
    OsKind os;
    bool in_login_service;
    RecordedOutcome commands;
    std::vector<std::string> recorded;
    bool detached_start;
  };
  // On Linux, only the service's own process asks for the restart. A systemctl ended by a signal
  // counts as a successful hand-over. A refused restart, a process started by kiv token, and a
  // macOS launchd job all fall back to the detached start.
  const Case cases[] = {
      {"the login service's process", OsKind::Linux, true, Succeeds, {restart}, false},
      {"a proxy that kiv token started", OsKind::Linux, false, Succeeds, {}, true},
      {"the restart refused", OsKind::Linux, true, Fails, {restart}, true},
      {"systemctl ended by the stop the restart began", OsKind::Linux, true, Signalled, {restart}, false},
      {"a launchd job", OsKind::MacOs, true, Succeeds, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppEnv env;
    env.os_kind = c.os;
    env.exe_path = fs::temp_directory_path() / "kiv-update-test-missing" / "kiv";
    auto recorder = std::make_shared<CommandRecorder>(c.commands);
    env.command_recorder = recorder;
    auto handed = hand_over_to_updated_proxy(env, c.in_login_service);
    EXPECT_EQ(recorder->lines(), c.recorded);
    // Because exe_path names a missing file, any detached start fails with this fixed prefix, so
    // an error here means the fallback ran.
    if (c.detached_start) {
      ASSERT_FALSE(handed.has_value());
      EXPECT_TRUE(handed.error().text().starts_with("couldn't start the updated kiv: ")) << handed.error().text();
    } else {
      EXPECT_TRUE(handed.has_value()) << handed.error().text();
    }
  }
}

// The executable's name in the release folder is fixed per build: 30
// characters for 64-bit Windows.
TEST(ReleaseFileName, IsTheBuildsOwn) {
  const std::string name(release_file_name());
  // if constexpr compiles only the branch for the build's OS. On any other OS this test checks
  // nothing.
  if constexpr (kBuildOs == BuildOs::Windows) {
    EXPECT_EQ(name, "kiv-x86_64-pc-windows-msvc.exe");
    EXPECT_EQ(name.size(), 30u);
  } else if constexpr (kBuildOs == BuildOs::Linux) {
    EXPECT_TRUE(name.starts_with("kiv-") && name.ends_with("-unknown-linux-gnu")) << name;
  }
}

}  // namespace
