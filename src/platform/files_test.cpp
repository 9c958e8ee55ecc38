#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class FilesTest : public ::testing::Test {
 protected:
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

  kivtest::TempDir temp_{"kiv-files"};
  const fs::path dir_ = temp_.path();
};

// Restores the process umask when dropped.
struct UmaskGuard {
  explicit UmaskGuard(mode_t mask) : old(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old); }
  mode_t old;
};

TEST_F(FilesTest, ReadGivesNoneForMissingFileAndTheBytesOtherwise) {
  auto missing = read_file_if_exists(dir_ / "absent");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // Larger than one read chunk, with a NUL inside, so growth and binary bytes both show.
  std::string big(10000, 'x');
  big[5000] = '\0';
  put(dir_ / "big", big);
  auto read = read_file_if_exists(dir_ / "big");
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, big);
}

TEST_F(FilesTest, ReadOfADirectoryIsAReadError) {
  auto read = read_file_if_exists(dir_);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ErrorKind::Failed);
  EXPECT_EQ(read.error().message.rfind("couldn't read " + dir_.string() + ": ", 0), 0u) << read.error().message;
}

TEST_F(FilesTest, AtomicReplaceCreatesTheModeWhateverTheUmask) {
  UmaskGuard open_umask(0);
  fs::path target = dir_ / "secrets.json";
  ASSERT_TRUE(replace_file_atomically(target, dir_ / "secrets.json.tmp", "first").has_value());
  EXPECT_EQ(slurp(target), "first");
  EXPECT_EQ(file_mode(target), mode_t{0600});
  EXPECT_FALSE(fs::exists(dir_ / "secrets.json.tmp"));
}

TEST_F(FilesTest, AtomicReplaceOverwritesTargetAndIgnoresAStaleTemp) {
  fs::path target = dir_ / "state.json";
  fs::path temp = dir_ / "state.json.tmp";
  put(target, "old content that is longer");
  put(temp, "stale half write");
  ASSERT_TRUE(replace_file_atomically(target, temp, "new").has_value());
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(FilesTest, AtomicReplaceErrorsNameTheStepAndLeaveTheTargetAlone) {
  struct Case {
    const char* name;
    fs::path target;
    fs::path temp;
    std::string expected_prefix;
  };
  fs::path busy = dir_ / "busy";  // a non-empty folder can't be renamed over
  fs::create_directories(busy / "inside");
  const Case cases[] = {
      {"temp folder missing", dir_ / "t.json", dir_ / "nowhere" / "t.json.tmp",
       "couldn't create " + (dir_ / "nowhere" / "t.json.tmp").string() + ": "},
      {"rename over a folder", busy, dir_ / "busy.json.tmp", "couldn't write " + busy.string() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = replace_file_atomically(c.target, c.temp, "x");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ErrorKind::Failed);
    EXPECT_EQ(result.error().message.rfind(c.expected_prefix, 0), 0u) << result.error().message;
  }
  EXPECT_TRUE(fs::is_directory(busy / "inside"));
}

// Names in a folder other than the given ones: left-over temporary files show here.
std::vector<std::string> others_in(const fs::path& folder, std::initializer_list<std::string> known) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) found.push_back(name);
  }
  return found;
}

TEST_F(FilesTest, AtomicWriteKeepsTheModeAndGivesNewFilesTheirsWhateverTheUmask) {
  UmaskGuard open_umask(0);
  const fs::path kept = dir_ / "settings.json";
  put(kept, "a much longer old text");
  ::chmod(kept.c_str(), 0640);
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
  EXPECT_EQ(failed.error().message.rfind("couldn't write " + (dir_ / "no" / "such").string() + ": ", 0), 0u);
}

// A harness file kept elsewhere (a dotfiles checkout) and linked in stays a
// link: the file it names is replaced, through a temporary file beside it.
TEST_F(FilesTest, AtomicWriteThroughASymlinkReplacesItsTarget) {
  fs::create_directories(dir_ / "dotfiles");
  fs::create_directories(dir_ / "home");
  put(dir_ / "dotfiles" / "settings.json", "old");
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
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(write_file_atomically(target, std::string(8192, 'n')).has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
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
  fs::create_symlink(victim, dir_ / "planted");
  put(dir_ / "older", "an older backup");

  EXPECT_EQ(copy_to_new_file(source, dir_ / "planted"), std::errc::file_exists);
  EXPECT_EQ(copy_to_new_file(source, dir_ / "older"), std::errc::file_exists);
  EXPECT_EQ(slurp(victim), "not to be touched");
  EXPECT_EQ(slurp(dir_ / "older"), "an older backup");

  ASSERT_EQ(copy_to_new_file(source, dir_ / "copy"), std::error_code());
  EXPECT_EQ(slurp(dir_ / "copy"), "the user's settings");
  EXPECT_EQ(file_mode(dir_ / "copy"), mode_t{0640});
  EXPECT_EQ(others_in(dir_, {"settings.json", "victim", "planted", "older", "copy"}), std::vector<std::string>{});
}

TEST_F(FilesTest, PrivateFoldersAre0700WhateverTheUmask) {
  UmaskGuard open_umask(0);
  fs::create_directories(dir_ / "shared");
  ::chmod((dir_ / "shared").c_str(), 0755);
  ASSERT_EQ(create_private_directories(dir_ / "shared" / "xdg" / "kiv"), std::error_code());
  EXPECT_EQ(file_mode(dir_ / "shared" / "xdg"), mode_t{0700});
  EXPECT_EQ(file_mode(dir_ / "shared" / "xdg" / "kiv"), mode_t{0700});
  EXPECT_EQ(file_mode(dir_ / "shared"), mode_t{0755}) << "an existing folder is left as it is";
  EXPECT_EQ(create_private_directories(dir_ / "shared" / "xdg" / "kiv"), std::error_code());
}

TEST(OsRandom, FillsTheBufferWithFreshBytes) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(os_random_bytes(a));
  ASSERT_TRUE(os_random_bytes(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
}

TEST(HostName, MatchesTheSystemsName) {
  char expected[256] = {};
  ASSERT_EQ(::gethostname(expected, sizeof expected - 1), 0);
  EXPECT_EQ(host_name(), std::optional<std::string>(expected));
}

}  // namespace

namespace {

TEST_F(FilesTest, TextReadRefusesBytesThatAreNotUtf8) {
  put(dir_ / "bad", "ok \xff");
  auto read = read_text_file_if_exists(dir_ / "bad");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "couldn't read " + (dir_ / "bad").string() + ": " +
                                      std::make_error_code(std::errc::illegal_byte_sequence).message());
  put(dir_ / "good", "caf\xC3\xA9");
  EXPECT_EQ(read_text_file_if_exists(dir_ / "good").value(), std::optional<std::string>("caf\xC3\xA9"));
}

}  // namespace
