#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/os.h"
#include "testing/temp_dir.h"

TEST(FileLock, TwoThreadsEachWithTheirOwnOpenExcludeEachOther) {
  kivtest::TempDir dir("kiv-lock");
  auto file = dir / "token.lock";
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto holder = [&] {
    for (int i = 0; i < 20; ++i) {
      auto lock = lock_file_exclusive(file);
      ASSERT_TRUE(lock.has_value());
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
  const std::string missing =
      kBuildOs == BuildOs::Windows ? std::error_code(3, std::system_category()).message() : "No such file or directory";
  EXPECT_EQ(bad.error().message, "couldn't open " + missing_dir.string() + ": " + missing);
}
