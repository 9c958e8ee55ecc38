/*
 * Checks spawn_detached on POSIX through reports written by its children. Each shell child writes
 * a temporary file and renames it, wait_for_file polls for the result, and /proc shows the
 * session, the descriptors and whether the child was reaped.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/spawn.h"
#include "testing/temp_dir.h"

namespace {

// The file's text once its whole line is written (up to 30 s, for a loaded machine).
std::string wait_for_file(const std::filesystem::path& path) {
  // 1500 polls of 20 ms make the 30 s; the text counts as whole once it ends with a newline, and
  // an empty string means the time ran out.
  for (int i = 0; i < 1500; ++i) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().ends_with('\n')) return text.str();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

TEST(SpawnDetachedTest, MissingProgramIsTheSystemsError) {
  const std::error_code error = spawn_detached("/nonexistent/kiv-test-program", {"proxy"});
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(error.message(), "No such file or directory");
}

TEST(SpawnDetachedTest, ChildIsDetachedWithNullStreamsAndNoInheritedDescriptors) {
  const kivtest::TempDir dir("kiv-spawn-test");
  // A descriptor of ours without close-on-exec: the child must not get it.
  const int opened = ::open("/dev/null", O_RDONLY);
  // F_DUPFD leaves close-on-exec off, so only the spawn's close-from-3 can keep this descriptor,
  // numbered 20 or above, out of the child.
  const int leaked = ::fcntl(opened, F_DUPFD, 20);
  ::close(opened);
  ASSERT_GE(leaked, 20);
  const std::filesystem::path report = dir / "report";
  const std::string script =
      "pid=$$; sid=$(cut -d' ' -f6 /proc/$pid/stat); "
      "fds=$(ls /proc/$pid/fd | sort -n | tr '\\n' ' '); "
      "out=$(readlink /proc/$pid/fd/0) ; "
      "echo \"$pid $sid|$fds|$out|$1\" > '" +
      report.string() + ".tmp'; mv '" + report.string() + ".tmp' '" + report.string() + "'";
  // "sh" becomes $0 and the spaced text becomes $1, which checks that one argument reaches the
  // child unsplit.
  ASSERT_FALSE(spawn_detached("/bin/sh", {"-c", script, "sh", "an argument with spaces"}));
  const std::string text = wait_for_file(report);
  ::close(leaked);
  ASSERT_FALSE(text.empty());
  std::istringstream in(text);
  std::string pid, sid;
  in >> pid >> sid;
  const std::string rest = text.substr(text.find('|'));
  // in >> sid stops at whitespace, so for a report such as "812 812|0 1 2 |..." sid reads "812|0"
  // and is cut at the bar.
  EXPECT_EQ(sid.substr(0, sid.find('|')), pid) << "the child leads its own session: " << text;
  // Only the standard streams (ls itself may show one more for the folder it reads).
  EXPECT_TRUE(rest.starts_with("|0 1 2 |") || rest.starts_with("|0 1 2 3 |")) << text;
  EXPECT_NE(rest.find("|/dev/null|"), std::string::npos) << text;
  EXPECT_NE(rest.find("|an argument with spaces"), std::string::npos) << text;
}

TEST(SpawnDetachedTest, ExitedChildLeavesNoZombie) {
  const kivtest::TempDir dir("kiv-spawn-test");
  const std::filesystem::path report = dir / "pid";
  ASSERT_FALSE(spawn_detached("/bin/sh", {"-c", "echo $$ > '" + report.string() + ".tmp'; mv '" + report.string() +
                                                    ".tmp' '" + report.string() + "'"}));
  const std::string pid = wait_for_file(report);
  ASSERT_FALSE(pid.empty());
  const std::filesystem::path proc = "/proc/" + pid.substr(0, pid.find('\n'));
  bool gone = false;
  for (int i = 0; i < 1500 && !gone; ++i) {
    // A zombie keeps its /proc entry, so the folder vanishes only after the reaper thread has
    // waited for the child.
    gone = !std::filesystem::exists(proc);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the exited child was never reaped";
}

}  // namespace
