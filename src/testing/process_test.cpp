// The process runner that the end-to-end tests lean on.
#include "testing/process.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(RunProcess, CapturesStreamsStatusAndInput) {
  kivtest::ProcessOptions options;
  options.input = "from stdin";
  options.env = {{"KIV_E2E_PROBE", "set"}, {"HOME", std::nullopt}};
  auto r = kivtest::run_process("/bin/sh", {"-c", "cat; echo \" $KIV_E2E_PROBE ${HOME-unset}\"; echo oops >&2; exit 3"},
                                options);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "from stdin set unset\n");
  EXPECT_EQ(r.err, "oops\n");
}

TEST(RunProcess, TimeLimitKillsTheChild) {
  kivtest::ProcessOptions options;
  // Long enough for the shell to start and write its line at any load.
  options.time_limit = 3s;
  auto start = std::chrono::steady_clock::now();
  auto r = kivtest::run_process("/bin/sh", {"-c", "echo started; exec sleep 120"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST(RunProcess, AGrandchildHoldingThePipesDoesNotHoldTheTest) {
  auto start = std::chrono::steady_clock::now();
  auto r = kivtest::run_process("/bin/sh", {"-c", "sleep 20 & echo parent done"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "parent done\n");
  // Well short of the grandchild's sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(BackgroundProcess, LinesThenStop) {
  kivtest::BackgroundProcess child("/bin/sh", {"-c", "echo ready; echo second; exec sleep 30"});
  EXPECT_EQ(child.wait_for_line(5s), "ready");
  EXPECT_EQ(child.wait_for_line(5s), "second");
  EXPECT_EQ(child.wait_for_line(100ms), std::nullopt);
  EXPECT_TRUE(child.running());
  auto end = child.stop();
  EXPECT_EQ(end.signal, SIGTERM);
  EXPECT_FALSE(child.running());
}

TEST(BackgroundProcess, ReportsItsOwnEnd) {
  kivtest::BackgroundProcess child("/bin/sh", {"-c", "echo bye >&2; exit 4"});
  auto end = child.wait(5s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->exit_code, 4);
  EXPECT_TRUE(child.wait_for_output("bye", 1s));
}

TEST(FindProgram, LooksThroughThePath) {
  EXPECT_EQ(kivtest::run_process(kivtest::find_program("sh"), {"-c", "exit 0"}).exit_code, 0);
  EXPECT_EQ(kivtest::find_program("kiv-no-such-program"), "kiv-no-such-program");
}

}  // namespace
