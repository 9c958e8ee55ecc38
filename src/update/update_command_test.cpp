#include "update/update_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

class ReplaceExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kiv-update-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    exe_ = dir_ / "kiv";
    write(exe_, "old program");
    ::chmod(exe_.c_str(), 0750);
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
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  fs::path exe_;
};

TEST_F(ReplaceExecutable, TheNewFileTakesTheNameAndThePermissionBits) {
  write(dir_ / "kiv.old", "an update before");
  const mode_t mask = ::umask(077);  // a umask that would take the execute bits away
  auto done = replace_running_executable(exe_, "new program");
  ::umask(mask);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(read(exe_), "new program");
  EXPECT_EQ(read(dir_ / "kiv.old"), "old program");
  EXPECT_EQ(names(), (std::vector<std::string>{"kiv", "kiv.old"}));
  struct stat info {};
  ASSERT_EQ(::stat(exe_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);

  remove_old_executable(exe_);
  EXPECT_EQ(names(), std::vector<std::string>{"kiv"});
  remove_old_executable(exe_);  // nothing left to remove: no error, no change
  remove_old_executable("kiv");
  EXPECT_EQ(names(), std::vector<std::string>{"kiv"});
}

TEST_F(ReplaceExecutable, AFailedSecondRenamePutsTheOldExecutableBack) {
  int calls = 0;
  const RenameFile failing_second = [&](const fs::path& from, const fs::path& to) {
    if (++calls == 2) return std::make_error_code(std::errc::device_or_resource_busy);
    std::error_code error;
    fs::rename(from, to, error);
    return error;
  };
  auto done = replace_running_executable_with(exe_, "new program", failing_second);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, ErrorKind::Failed);
  EXPECT_EQ(done.error().text(), "couldn't replace " + exe_.string() + ": Device or resource busy");
  EXPECT_EQ(read(exe_), "old program");
  EXPECT_EQ(names(), std::vector<std::string>{"kiv"});
}

TEST_F(ReplaceExecutable, FailuresBeforeTheSwapLeaveTheExecutable) {
  const RenameFile failing_first = [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::permission_denied);
  };
  auto moved = replace_running_executable_with(exe_, "new program", failing_first);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text(), "couldn't move aside " + exe_.string() + ": Permission denied");
  EXPECT_EQ(names(), std::vector<std::string>{"kiv"});

  const fs::path missing = dir_ / "gone" / "kiv";
  auto unwritable = replace_running_executable(missing, "new program");
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().kind, ErrorKind::UpdateFailed);
  EXPECT_EQ(unwritable.error().message, "couldn't write to " + (dir_ / "gone").string() +
                                            " (No such file or directory). Reinstall kiv somewhere you can write "
                                            "to, or run `kiv update` with permission to change it");

  auto bare = replace_running_executable("kiv", "new program");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().message, "can't tell which folder kiv is in");
  EXPECT_EQ(read(exe_), "old program");
  EXPECT_EQ(names(), std::vector<std::string>{"kiv"});
}

TEST(StartUpdatedProxy, AMissingExecutableIsReported) {
  auto started = start_updated_proxy("/nonexistent/kiv-update-test/kiv");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind, ErrorKind::Failed);
  EXPECT_EQ(started.error().text(), "couldn't start the updated kiv: No such file or directory");
}

TEST(RefreshChild, CapturesBothStreamsApart) {
  char pattern[] = "/tmp/kiv-refresh-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path script = fs::path(pattern) / "kiv";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\necho \"out $1 $2\"\necho err >&2\nexit 3\n";
  }
  ::chmod(script.c_str(), 0755);
  auto child = run_refresh_child(script);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->out, "out update --refresh\n");
  EXPECT_EQ(child->err, "err\n");
  EXPECT_FALSE(run_refresh_child(fs::path(pattern) / "missing").has_value());
  fs::remove_all(pattern);
}

}  // namespace
