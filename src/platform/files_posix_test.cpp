/*
 * Tests behaviour that is specific to POSIX: exact modes under a zero umask, writes through a
 * symlink, a failed write under a file size limit in a forked child, copies that refuse existing
 * names and symlinks, private folders and the host name. Each test runs in the FilesTest fixture's
 * fresh folder, and others_in shows any temporary file left behind.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "platform/files.h"
#include "platform/files_test_support.h"

namespace fs = std::filesystem;

namespace {

// Restores the process umask when dropped.
struct UmaskGuard {
  // ::umask returns the previous mask, which the destructor puts back. With a mask of 0 nothing
  // narrows a requested mode, so any widening would show.
  explicit UmaskGuard(mode_t mask) : old(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old); }
  mode_t old;
};

TEST_F(FilesTest, AtomicReplaceCreatesTheModeWhateverTheUmask) {
  UmaskGuard open_umask(0);
  fs::path target = dir_ / "secrets.json";
  ASSERT_TRUE(replace_file_atomically(target, dir_ / "secrets.json.tmp", "first").has_value());
  EXPECT_EQ(slurp(target), "first");
  // No mode is passed, yet the test expects 0600.
  EXPECT_EQ(file_mode(target), mode_t{0600});
  EXPECT_FALSE(fs::exists(dir_ / "secrets.json.tmp"));
}

TEST_F(FilesTest, AtomicWriteKeepsTheModeAndGivesNewFilesTheirsWhateverTheUmask) {
  UmaskGuard open_umask(0);
  const fs::path kept = dir_ / "settings.json";
  put(kept, "a much longer old text");
  ::chmod(kept.c_str(), 0640);
  // The old text is longer than the new one, so a leftover tail would show. The 0640 of the
  // existing file must survive the replacement.
  ASSERT_TRUE(write_file_atomically(kept, "short").has_value());
  EXPECT_EQ(slurp(kept), "short");
  EXPECT_EQ(file_mode(kept), mode_t{0640});

  const fs::path fresh = dir_ / "config.json";
  ASSERT_TRUE(write_file_atomically(fresh, "{}\n", 0600).has_value());
  EXPECT_EQ(slurp(fresh), "{}\n");
  EXPECT_EQ(file_mode(fresh), mode_t{0600});
  EXPECT_EQ(others_in(dir_, {"settings.json", "config.json"}), std::vector<std::string>{});

  auto failed = write_file_atomically(dir_ / "no" / "such", "x");
  ASSERT_FALSE(failed.has_value());
  // rfind(prefix, 0) == 0 checks that the message starts with "couldn't write <path>: " when the
  // parent folder is missing.
  EXPECT_EQ(failed.error().message.rfind("couldn't write " + (dir_ / "no" / "such").string() + ": ", 0), 0u);
}

// A harness file kept elsewhere (a dotfiles checkout) and linked in stays a
// link: the file it names is replaced, through a temporary file beside it.
TEST_F(FilesTest, AtomicWriteThroughASymlinkReplacesItsTarget) {
  fs::create_directories(dir_ / "dotfiles");
  fs::create_directories(dir_ / "home");
  put(dir_ / "dotfiles" / "settings.json", "old");
  // The link's target is relative, so it is resolved from the home folder.
  fs::create_symlink("../dotfiles/settings.json", dir_ / "home" / "settings.json");
  ASSERT_TRUE(write_file_atomically(dir_ / "home" / "settings.json", "new").has_value());
  EXPECT_TRUE(fs::is_symlink(dir_ / "home" / "settings.json"));
  EXPECT_EQ(slurp(dir_ / "dotfiles" / "settings.json"), "new");
  EXPECT_EQ(others_in(dir_ / "dotfiles", {"settings.json"}), std::vector<std::string>{});
  EXPECT_EQ(others_in(dir_ / "home", {"settings.json"}), std::vector<std::string>{});
}

// A write cut short (a size limit, as on a full disk) leaves the old file
// whole and no temporary file behind.
TEST_F(FilesTest, AFailedAtomicWriteLeavesTheOldFileWhole) {
  const fs::path target = dir_ / "config.json";
  put(target, "old and whole");
  // The child alone takes the size limit and the ignored signal, so the test process keeps writing
  // normally.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    // The soft and hard limits are both 16 bytes, far below the 8192 bytes being written.
    rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(write_file_atomically(target, std::string(8192, 'n')).has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child exits with 0 only when the write reported failure, so a 0 exit status means the
  // expected failure happened.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed";
  EXPECT_EQ(slurp(target), "old and whole");
  EXPECT_EQ(others_in(dir_, {"config.json"}), std::vector<std::string>{});
}

TEST_F(FilesTest, CopyToNewFileNeverFollowsOrReplacesWhatIsAtTheName) {
  const fs::path source = dir_ / "settings.json";
  put(source, "the user's settings");
  ::chmod(source.c_str(), 0640);
  const fs::path victim = dir_ / "victim";
  put(victim, "not to be touched");
  // "planted" is a symlink to victim. A copy to it must fail with file_exists rather than write
  // through it.
  fs::create_symlink(victim, dir_ / "planted");
  put(dir_ / "older", "an older backup");

  EXPECT_EQ(copy_to_new_file(source, dir_ / "planted"), std::errc::file_exists);
  EXPECT_EQ(copy_to_new_file(source, dir_ / "older"), std::errc::file_exists);
  EXPECT_EQ(slurp(victim), "not to be touched");
  EXPECT_EQ(slurp(dir_ / "older"), "an older backup");

  ASSERT_EQ(copy_to_new_file(source, dir_ / "copy"), std::error_code());
  EXPECT_EQ(slurp(dir_ / "copy"), "the user's settings");
  // The copy carries the source's 0640.
  EXPECT_EQ(file_mode(dir_ / "copy"), mode_t{0640});
  EXPECT_EQ(others_in(dir_, {"settings.json", "victim", "planted", "older", "copy"}), std::vector<std::string>{});
}

TEST_F(FilesTest, PrivateFoldersAre0700WhateverTheUmask) {
  UmaskGuard open_umask(0);
  fs::create_directories(dir_ / "shared");
  ::chmod((dir_ / "shared").c_str(), 0755);
  // Both new levels, xdg and kiv, are created below the existing 0755 folder.
  ASSERT_EQ(create_private_directories(dir_ / "shared" / "xdg" / "kiv"), std::error_code());
  EXPECT_EQ(file_mode(dir_ / "shared" / "xdg"), mode_t{0700});
  EXPECT_EQ(file_mode(dir_ / "shared" / "xdg" / "kiv"), mode_t{0700});
  EXPECT_EQ(file_mode(dir_ / "shared"), mode_t{0755}) << "an existing folder is left as it is";
  // A second call on a folder that already exists succeeds and changes nothing.
  EXPECT_EQ(create_private_directories(dir_ / "shared" / "xdg" / "kiv"), std::error_code());
}

TEST(HostName, MatchesTheSystemsName) {
  char expected[256] = {};
  // The buffer size minus one is passed, so the zero-filled last byte still ends the string.
  ASSERT_EQ(::gethostname(expected, sizeof expected - 1), 0);
  EXPECT_EQ(host_name(), std::optional<std::string>(expected));
}

}  // namespace
