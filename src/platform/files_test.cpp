#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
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

TEST_F(FilesTest, InPlaceWriteTruncatesAndKeepsTheFile) {
  fs::path target = dir_ / "config.json";
  put(target, "a much longer old text");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  ino_t before = info.st_ino;
  ASSERT_TRUE(write_file_in_place(target, "short").has_value());
  EXPECT_EQ(slurp(target), "short");
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_ino, before);

  auto failed = write_file_in_place(dir_ / "no" / "such", "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message.rfind("couldn't write " + (dir_ / "no" / "such").string() + ": ", 0), 0u);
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
