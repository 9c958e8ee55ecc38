/*
 * Tests the file API on every system: error text, reading missing, large, binary and folder paths,
 * atomic replace and write, UTF-8 checking, random bytes, rename, the read-only check, copies and
 * the host name. Most tests use the FilesTest fixture's fresh folder, put and slurp to set up and
 * read files, and others_in to show that no temporary file is left beside the target. Error
 * messages are checked as prefixes of the form "couldn't <step> <path>: " followed by the system's
 * text.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <array>

#include "platform/error_text.h"
#include "platform/files_test_support.h"
#include "platform/os.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

TEST(IoError, NamesTheStepThePathAndTheSystemsText) {
  AppError e = io_error("read", "/tmp/kiv/config.json", std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(e.kind, ErrorKind::Failed);
  // The message is "couldn't", the step, the path as path_text renders it, then the system's text
  // for the error code.
  EXPECT_EQ(e.text(), "couldn't read " + path_text("/tmp/kiv/config.json") + ": No such file or directory");
}

TEST_F(FilesTest, ReadGivesNoneForMissingFileAndTheBytesOtherwise) {
  auto missing = read_file_if_exists(dir_ / "absent");
  ASSERT_TRUE(missing.has_value());
  // A missing file is a success that holds an empty optional, not an error.
  EXPECT_FALSE(missing->has_value());

  // Larger than one read chunk, with a NUL inside, so growth and binary bytes both show.
  std::string big(10000, 'x');
  // 10000 bytes span three 4096-byte chunks, so the buffer must grow. The NUL shows that the bytes
  // are not cut short as a C string would be.
  big[5000] = '\0';
  put(dir_ / "big", big);
  auto read = read_file_if_exists(dir_ / "big");
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, big);
}

TEST_F(FilesTest, ReadOfADirectoryIsAReadError) {
  // Reading the fixture folder itself must fail. POSIX catches it with fstat and Windows after the
  // open fails.
  auto read = read_file_if_exists(dir_);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ErrorKind::Failed);
  EXPECT_EQ(read.error().message.rfind("couldn't read " + dir_.string() + ": ", 0), 0u) << read.error().message;
}

TEST_F(FilesTest, AtomicReplaceOverwritesTargetAndIgnoresAStaleTemp) {
  fs::path target = dir_ / "state.json";
  fs::path temp = dir_ / "state.json.tmp";
  put(target, "old content that is longer");
  put(temp, "stale half write");
  // The test expects the stale file at the temporary name neither to block the replace nor to
  // remain afterwards.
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
  // Renaming over busy fails at the move, while the temporary file itself was created fine.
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
    // A missing temp folder is reported as the "create" step on the temp's path, and a failed move
    // as the "write" step on the target.
    EXPECT_EQ(result.error().message.rfind(c.expected_prefix, 0), 0u) << result.error().message;
  }
  EXPECT_TRUE(fs::is_directory(busy / "inside"));
}

TEST_F(FilesTest, TextReadRefusesBytesThatAreNotUtf8) {
  // A lone 0xFF byte is never valid UTF-8, so the read fails with the illegal_byte_sequence text.
  put(dir_ / "bad", "ok \xff");
  auto read = read_text_file_if_exists(dir_ / "bad");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "couldn't read " + (dir_ / "bad").string() + ": " +
                                      std::make_error_code(std::errc::illegal_byte_sequence).message());
  // A valid two-byte UTF-8 sequence passes through unchanged.
  put(dir_ / "good", "caf\xC3\xA9");
  EXPECT_EQ(read_text_file_if_exists(dir_ / "good").value(), std::optional<std::string>("caf\xC3\xA9"));
}

TEST(OsRandom, FillsTheBufferWithFreshBytes) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(os_random_bytes(a));
  ASSERT_TRUE(os_random_bytes(b));
  // Two independent 32-byte draws are expected to differ, and the first must not be all zero.
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
}

TEST_F(FilesTest, RenameReplacingTakesTheNameOfAnExistingFile) {
  put(dir_ / "new", "new bytes");
  put(dir_ / "kiv", "old bytes that are longer");
  ASSERT_EQ(rename_replacing(dir_ / "new", dir_ / "kiv"), std::error_code());
  EXPECT_EQ(slurp(dir_ / "kiv"), "new bytes");
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  // The source name is gone after the first rename, so a second rename fails and leaves the target
  // as it was.
  EXPECT_EQ(rename_replacing(dir_ / "new", dir_ / "kiv"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(slurp(dir_ / "kiv"), "new bytes");
}

TEST_F(FilesTest, AtomicWriteReplacesTheWholeFileAndLeavesNothingBeside) {
  const fs::path target = dir_ / "config.json";
  ASSERT_TRUE(write_file_atomically(target, "first and longer").has_value());
  // The second text is shorter, so no tail of the first may remain.
  ASSERT_TRUE(write_file_atomically(target, "second\n").has_value());
  EXPECT_EQ(slurp(target), "second\n");
  EXPECT_EQ(others_in(dir_, {"config.json"}), std::vector<std::string>{});
}

// The read-only check gives what an in-place write would meet, and the atomic
// write, whose rename needs only the folder's permission, heeds it.
TEST_F(FilesTest, AReadOnlyFileIsRefusedAsAnInPlaceWriteWouldBe) {
  const fs::path file = dir_ / "settings.json";
  put(file, "the user's own");
  EXPECT_EQ(write_access_error(file), std::error_code());
  EXPECT_EQ(write_access_error(dir_ / "absent"), std::error_code());
  // A writable file, a missing path and a folder all give no error.
  EXPECT_EQ(write_access_error(dir_), std::error_code());

  // No write bit: the read-only attribute on Windows.
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::error_code denied = write_access_error(file);
  EXPECT_EQ(denied, std::errc::permission_denied);
  // Windows reports access denied with its own text, while POSIX gives "Permission denied".
  const std::string text = kBuildOs == BuildOs::Windows
                               ? system_error_text(std::error_code(5 /* ERROR_ACCESS_DENIED */, std::system_category()))
                               : "Permission denied";
  EXPECT_EQ(system_error_text(denied), text);
  // The rename needs only the folder's permission, yet the atomic write is still refused with the
  // same text, and nothing is left beside the file.
  auto written = write_file_atomically(file, "kiv's");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "couldn't write " + path_text(file) + ": " + text);
  EXPECT_EQ(slurp(file), "the user's own");
  EXPECT_EQ(others_in(dir_, {"settings.json"}), std::vector<std::string>{});
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(FilesTest, CopyToNewFileCopiesButNeverReplaces) {
  put(dir_ / "settings.json", "the user's settings");
  put(dir_ / "older", "an older backup");
  // An existing file at the copy's name is refused with file_exists and left intact.
  EXPECT_EQ(copy_to_new_file(dir_ / "settings.json", dir_ / "older"), std::errc::file_exists);
  EXPECT_EQ(slurp(dir_ / "older"), "an older backup");
  ASSERT_EQ(copy_to_new_file(dir_ / "settings.json", dir_ / "copy"), std::error_code());
  EXPECT_EQ(slurp(dir_ / "copy"), "the user's settings");
  EXPECT_EQ(others_in(dir_, {"settings.json", "older", "copy"}), std::vector<std::string>{});
}

TEST(HostName, IsNotEmpty) {
  const std::optional<std::string> name = host_name();
  ASSERT_TRUE(name.has_value());
  // The name must be present and non-empty.
  EXPECT_FALSE(name->empty());
}

}  // namespace
