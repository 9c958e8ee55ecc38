#include "app/token.h"

#include <gtest/gtest.h>

#include "testing/freed_memory.h"

namespace {

// The key as `kiv token` prints it: the line goes out whole, and no block
// freed on the way holds the key (a copy that grew to take the line feed
// once left one behind).
TEST(TokenPrinting, PrintsTheKeyLineAndLeavesNoCopyInFreedMemory) {
  const Secret key("kiv-local-" + std::string(43, 'k'));
  testing::internal::CaptureStdout();
  kivtest::FreedBlocksWith freed(key.view());
  const Result<void> printed = print_local_key(key);
  const int found = freed.stop();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(printed.has_value()) << printed.error().text();
  EXPECT_EQ(out, std::string(key.view()) + "\n");
  EXPECT_EQ(found, 0) << "freed blocks held the key";
}

}  // namespace
