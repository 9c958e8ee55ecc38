// The update's steps where POSIX permission bits and shell scripts matter.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "update/update_command.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes. A missing or unreadable file gives an empty string, not an
// error.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ReplaceExecutablePosix, TheNewFileTakesThePermissionBits) {
  std::string pattern = (fs::temp_directory_path() / "kiv-update-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path exe = fs::path(pattern) / "kiv";
  std::ofstream(exe, std::ios::binary) << "old program";
  ::chmod(exe.c_str(), 0750);
  // Under umask 077 a newly created file would lose its group bits, so finding 0750 afterwards
  // shows the swap set the mode explicitly. The old umask is restored before any assertion can end
  // the test early.
  const mode_t mask = ::umask(077);  // a umask that would take the execute bits away
  auto done = replace_running_executable(exe, "new program");
  ::umask(mask);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(read(exe), "new program");
  struct stat info {};
  ASSERT_EQ(::stat(exe.c_str(), &info), 0);
  // Masking with 07777 drops the file-type bits of st_mode and keeps only the permission, setuid,
  // setgid and sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  fs::remove_all(pattern);
}

TEST(StartUpdatedProxyPosix, AMissingExecutableIsTheSystemsText) {
  auto started = start_updated_proxy("/nonexistent/kiv-update-test/kiv");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text(), "couldn't start the updated kiv: No such file or directory");
}

TEST(RefreshChild, CapturesBothStreamsApart) {
  char pattern[] = "/tmp/kiv-refresh-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path script = fs::path(pattern) / "kiv";
  {
    std::ofstream out(script);
    // The script prints its first two arguments to standard output and a fixed word to standard
    // error, then exits 3. The test therefore sees the arguments the child got, and sees that a
    // failing exit still yields both outputs.
    out << "#!/bin/sh\necho \"out $1 $2\"\necho err >&2\nexit 3\n";
  }
  ::chmod(script.c_str(), 0755);
  auto child = run_refresh_child(script);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->out, "out update --refresh\n");
  EXPECT_EQ(child->err, "err\n");
  // A path with no file behind it cannot be started, which shows as an empty optional.
  EXPECT_FALSE(run_refresh_child(fs::path(pattern) / "missing").has_value());
  fs::remove_all(pattern);
}

}  // namespace
