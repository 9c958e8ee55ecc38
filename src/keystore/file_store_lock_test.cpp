// The file store's change lock, on every system: two threads changing
// different secrets at once each take the lock through a handle of their own,
// so they exclude each other as two processes do and neither change is lost.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "keystore/file_store.h"
#include "keystore/keystore.h"
#include "testing/temp_dir.h"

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

}  // namespace
