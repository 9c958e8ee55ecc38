// The process runner's Windows-only cases.
#include <gtest/gtest.h>

#include "testing/process.h"

namespace {

// The ".exe" default of find_program turns "cmd" into the path of cmd.exe, and "/c exit 7" must
// come back as status 7.
TEST(FindProgram, FindsAProgramOfTheSystemFolderWithoutItsExtension) {
  const std::string cmd = kivtest::find_program("cmd");
  EXPECT_TRUE(cmd.ends_with("cmd.exe")) << cmd;
  EXPECT_EQ(kivtest::run_process(cmd, {"/c", "exit 7"}).exit_code, 7);
}

}  // namespace
