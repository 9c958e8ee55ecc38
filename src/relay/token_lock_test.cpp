/*
 * Tests three things: the lock builds a missing directory chain and its file, a regular file in
 * the directory's place fails at the create step, and threads of one process never hold the lock
 * at once.
 */
#include "relay/token_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "testing/temp_dir.h"
#include "text.h"

TEST(TokenLock, CreatesTheMissingDirectoryAndTheFile) {
  kivtest::TempDir dir;
  // There are two missing parent levels, so the whole chain must be created before the lock file
  // can be opened.
  auto config = dir.path() / "a" / "b" / "kiv";
  {
    auto lock = lock_token_file(config);
    ASSERT_TRUE(lock.has_value()) << lock.error().text();
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(config / "token.lock"));
  // The lock file is created empty, and holding the lock writes nothing into it.
  EXPECT_EQ(std::filesystem::file_size(config / "token.lock"), 0u);
}

TEST(TokenLock, AFileInTheDirectorysPlaceFailsWithCreate) {
  kivtest::TempDir dir;
  auto config = dir.path() / "kiv";
  // A regular file where the directory should be makes directory creation fail before any open or
  // lock is tried.
  std::ofstream(config) << "not a directory";
  auto lock = lock_token_file(config);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, ErrorKind::Failed);
  EXPECT_TRUE(lock.error().message.starts_with("couldn't create " + path_text(config) + ": ")) << lock.error().message;
}

TEST(TokenLock, ThreadsHoldItOneAfterTheOther) {
  kivtest::TempDir dir;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto lock = lock_token_file(dir.path());
        ASSERT_TRUE(lock.has_value());
        // Each thread counts itself in while it holds the lock, so a count above one means two
        // holders overlapped.
        if (++inside > 1) overlapped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped.load());
}
