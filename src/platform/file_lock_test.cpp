#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/error_text.h"
#include "platform/os.h"
#include "testing/temp_dir.h"

// Each holder takes its own descriptor or handle, so threads exclude each
// other as processes do: the token lock, and the change lock of the secrets
// file (its folder, or on Windows its lock file).
TEST(FileLock, ThreadsEachTakingTheLockExcludeEachOther) {
  struct Row {
    const char* name;
    Result<FileLock> (*take)(const std::filesystem::path&);
    const char* file;
  };
  const Row rows[] = {
      {"lock_file_exclusive", lock_file_exclusive, "token.lock"},
      {"lock_for_changes", lock_for_changes, "secrets.json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kivtest::TempDir dir("kiv-lock");
    auto file = dir / row.file;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    auto holder = [&] {
      for (int i = 0; i < 20; ++i) {
        auto lock = row.take(file);
        ASSERT_TRUE(lock.has_value()) << lock.error().message;
        EXPECT_TRUE(lock->held());
        int now = ++inside;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --inside;
      }
    };
    std::thread a(holder), b(holder), c(holder);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(most.load(), 1);
  }
}

TEST(FileLock, DroppingTheLockLetsTheWaiterIn) {
  kivtest::TempDir dir("kiv-lock");
  auto file = dir / "token.lock";
  auto first = lock_file_exclusive(file);
  ASSERT_TRUE(first.has_value());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto second = lock_file_exclusive(file);
    EXPECT_TRUE(second.has_value());
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load());
  *first = FileLock();
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST(FileLock, KeepsExistingContentAndReportsOpenFailures) {
  kivtest::TempDir dir("kiv-lock");
  auto file = dir / "token.lock";
  std::ofstream(file) << "keep me";
  {
    auto lock = lock_file_exclusive(file);
    ASSERT_TRUE(lock.has_value());
  }
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep me");

  auto missing_dir = dir / "no-such-dir" / "token.lock";
  auto bad = lock_file_exclusive(missing_dir);
  ASSERT_FALSE(bad.has_value());
  // The system's own text for a missing folder (ERROR_PATH_NOT_FOUND on Windows).
  const std::string missing = kBuildOs == BuildOs::Windows
                                  ? system_error_text(std::error_code(3, std::system_category()))
                                  : "No such file or directory";
  EXPECT_EQ(bad.error().message, "couldn't open " + missing_dir.string() + ": " + missing);

  // The change lock names what it opens: the folder, or on Windows the lock file.
  const auto secrets = dir / "no-such-dir" / "secrets.json";
  auto change = lock_for_changes(secrets);
  ASSERT_FALSE(change.has_value());
  const auto opened = kBuildOs == BuildOs::Windows ? dir / "no-such-dir" / "secrets.json.lock" : dir / "no-such-dir";
  EXPECT_EQ(change.error().message, "couldn't open " + opened.string() + ": " + missing);
}
