// The config.json cases that need POSIX: the umask, a file size limit in a
// forked child, permission bits and another user.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "config/config_test_fixture.h"
#include "testing/process.h"

namespace {

// The folder that holds config.json (which names the relay and API
// addresses) is this user's alone, whatever the umask.
TEST_F(ConfigTest, SavePairingMakesThePrivateFolderUnderAnOpenUmask) {
  const mode_t old_mask = ::umask(0);
  auto saved = save_pairing(env_, new_device_key(), sample());
  ::umask(old_mask);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  struct stat info {};
  ASSERT_EQ(::stat(env_.config_dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// A write cut short after the device was registered (a full disk, here a
// file size limit) leaves the old config.json whole, never a cut one.
TEST_F(ConfigTest, ASaveFailingHalfWayLeavesTheOldFileWhole) {
  Config old = sample();
  old.device_id = "dev-old";
  put(config_file_text(old));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    // Room for secrets.json with the device key, not for the new config.json.
    rlimit limit{120, 120};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto saved = save_pairing(env_, new_device_key(), sample());
    ::_exit(!saved && saved.error().message.starts_with("couldn't write " + path_.string() + ": ") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write of config.json should have failed";
  EXPECT_EQ(slurp(path_), config_file_text(old));
  for (const auto& entry : fs::directory_iterator(env_.config_dir)) {
    EXPECT_EQ(entry.path().filename(), "config.json") << "left behind";
  }
}

// A config.json the user can't write stays as it is, and pairing stores
// nothing: the write is refused as an in-place write would be. The user is
// this one with the file read-only (root included) and, under root, nobody.
TEST_F(ConfigTest, AConfigFileTheUserCantWriteStaysAsItIs) {
  Config old = sample();
  old.device_id = "dev-old";
  struct Who {
    const char* name;
    fs::perms mode;
    bool as_nobody;
  } whos[] = {{"a read-only file", static_cast<fs::perms>(0444), false},
              {"another user's file", static_cast<fs::perms>(0644), true}};
  for (const Who& who : whos) {
    SCOPED_TRACE(who.name);
    if (who.as_nobody && !kivtest::running_as_root()) continue;
    fs::remove_all(dir_ / "config");
    fs::remove(env_.secrets_path);
    put(config_file_text(old));
    fs::permissions(path_, who.mode);
    for (const fs::path& folder : {dir_, dir_ / "config", env_.config_dir}) {
      fs::permissions(folder, static_cast<fs::perms>(0777));
    }
    auto refused = [&] {
      auto saved = save_pairing(env_, new_device_key(), sample());
      return !saved && saved.error().message == "couldn't write " + path_.string() + ": Permission denied";
    };
    EXPECT_TRUE(who.as_nobody ? kivtest::in_child_as_nobody(refused) : refused());
    EXPECT_EQ(slurp(path_), config_file_text(old));
    EXPECT_FALSE(fs::exists(env_.secrets_path)) << "the device key was stored";
  }
}

}  // namespace
