// The process runner's cases that need a POSIX shell.
#include <gtest/gtest.h>

#include "testing/process.h"

namespace {

using namespace std::chrono_literals;

TEST(RunProcess, AGrandchildHoldingThePipesDoesNotHoldTheTest) {
  auto start = std::chrono::steady_clock::now();
  auto r = kivtest::run_process("/bin/sh", {"-c", "sleep 20 & echo parent done"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "parent done\n");
  // Well short of the grandchild's sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(FindProgram, LooksThroughThePath) {
  EXPECT_EQ(kivtest::run_process(kivtest::find_program("sh"), {"-c", "exit 0"}).exit_code, 0);
}

}  // namespace
