// The file store's change lock, on every system: two threads changing
// different secrets at once each take the lock through a handle of their own,
// so they exclude each other as two processes do and neither change is lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "keystore/file_store.h"
#include "keystore/keystore.h"
#include "testing/temp_dir.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

TEST(FileStoreLock, ConcurrentChangesFromTwoThreadsAreNotLost) {
  constexpr int kRounds = 40;
  const kivtest::TempDir dir("kiv-secrets");
  const Keystore store = Keystore::file(dir / "kiv" / "secrets.json");
  const std::string_view names[2] = {kLocalProxyKeySecret, kNextDayCredentialSecret};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto writer = [&](std::string_view name) {
    for (int round = 0; round < kRounds; ++round) {
      auto saved = keystore_set(store, name, "value-" + std::to_string(round));
      if (!saved) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(saved.error().message);
        return;
      }
    }
  };
  ::testing::internal::CaptureStderr();  // the save that creates the file warns
  std::thread first(writer, names[0]), second(writer, names[1]);
  first.join();
  second.join();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failures, std::vector<std::string>{});
  for (std::string_view name : names) {
    SCOPED_TRACE(name);
    auto got = keystore_get(store, name);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->view(), "value-" + std::to_string(kRounds - 1));
  }
}

// Two threads each storing and deleting a secret of their own: the one that
// deletes the last secret removes the file and its lock file while the other
// may be waiting for that lock, and still neither change is lost and nothing
// is left at the end.
TEST(FileStoreLock, ChangesThatRemoveTheFileAndItsLockKeepWritersApart) {
  constexpr int kRounds = 40;
  const kivtest::TempDir dir("kiv-secrets");
  const fs::path folder = dir / "kiv";
  const Keystore store = Keystore::file(folder / "secrets.json");
  const std::string_view names[2] = {kLocalProxyKeySecret, kNextDayCredentialSecret};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  const auto fail = [&](std::string text) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(std::move(text));
  };
  auto writer = [&](std::string_view name) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string value = "value-" + std::to_string(round);
      if (auto saved = keystore_set(store, name, value); !saved) return fail(saved.error().message);
      auto got = keystore_get(store, name);
      if (!got) return fail(got.error().message);
      if (!*got || (*got)->view() != value) return fail(std::string(name) + " lost in round " + std::to_string(round));
      if (auto deleted = keystore_delete(store, name); !deleted) return fail(deleted.error().message);
    }
  };
  ::testing::internal::CaptureStderr();  // each save that creates the file warns
  std::thread first(writer, names[0]), second(writer, names[1]);
  first.join();
  second.join();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failures, std::vector<std::string>{});
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(path_text(entry.path().filename()));
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
