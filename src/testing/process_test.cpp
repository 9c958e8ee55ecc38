// The process runner that the end-to-end tests lean on.
#include "testing/process.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The path of the step-running child program comes from the KIV_TEST_CHILD macro.
const std::string kChild = KIV_TEST_CHILD;

TEST(RunProcess, CapturesStreamsStatusAndInput) {
  kivtest::ProcessOptions options;
  options.input = "from stdin";
  // A nullopt value removes the variable, so the child prints "unset" even if the test's own
  // environment has it.
  options.env = {{"KIV_E2E_PROBE", "set"}, {"KIV_E2E_GONE", std::nullopt}};
  auto r = kivtest::run_process(kChild,
                                {"cat", "print", " ", "env", "KIV_E2E_PROBE", "print", " ", "env", "KIV_E2E_GONE",
                                 "print", "\n", "error", "oops\n", "exit", "3"},
                                options);
  // The steps run in order: cat echoes the input, the env lookups add "set" and "unset", error
  // writes "oops\n" to stderr, and exit ends with status 3.
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "from stdin set unset\n");
  EXPECT_EQ(r.err, "oops\n");
}

TEST(RunProcess, OutputBeyondThePipesBufferAndAnInputLargerThanItArriveWhole) {
  kivtest::ProcessOptions options;
  // 300000 input bytes and 200000 error bytes are each far more than the 65536 bytes the Windows
  // runner asks for each pipe, so neither side fits in a pipe at once.
  options.input = std::string(300000, 'i');
  auto r = kivtest::run_process(kChild, {"cat", "error-bytes", "200000"}, options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, *options.input);
  EXPECT_EQ(r.err, std::string(200000, 'e'));
}

TEST(RunProcess, OverriddenVariablesReplaceTheTestsOwn) {
  kivtest::ProcessOptions options;
  options.env = {{"PATH", "kiv-test-path"}};
  auto r = kivtest::run_process(kChild, {"env", "PATH"}, options);
  EXPECT_EQ(r.out, "kiv-test-path");
  // With clean_env, only the listed variables reach the child, so PATH reads "unset".
  options.clean_env = true;
  options.env = {{"KIV_E2E_PROBE", "only"}};
  r = kivtest::run_process(kChild, {"env", "KIV_E2E_PROBE", "print", " ", "env", "PATH"}, options);
  EXPECT_EQ(r.out, "only unset");
}

TEST(RunProcess, TimeLimitKillsTheChild) {
  kivtest::ProcessOptions options;
  // Long enough for the child to start and write its line at any load.
  options.time_limit = 3s;
  auto start = std::chrono::steady_clock::now();
  // The child prints and then sleeps 120 s. The 3 s limit ends it first, and the 60 s bound checks
  // that the runner did not wait out the sleep.
  auto r = kivtest::run_process(kChild, {"print", "started\n", "sleep", "120"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, kivtest::kSignalKill);
  // A child ended by the runner reports its signal and leaves exit_code at -1.
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST(RunProcess, AProgramThatCantStartThrows) {
  EXPECT_THROW(kivtest::run_process(kChild + "-missing", {}), std::runtime_error);
}

TEST(BackgroundProcess, LinesThenStop) {
  kivtest::BackgroundProcess child(kChild, {"print", "ready\nsecond\n", "sleep", "30"});
  EXPECT_EQ(child.wait_for_line(5s), "ready");
  EXPECT_EQ(child.wait_for_line(5s), "second");
  // After both lines, a 100 ms wait finds nothing while the child sleeps, which is not the same as
  // the child being gone.
  EXPECT_EQ(child.wait_for_line(100ms), std::nullopt);
  EXPECT_TRUE(child.running());
  auto end = child.stop();
  EXPECT_EQ(end.signal, kivtest::kSignalTerminate);
  EXPECT_FALSE(child.running());
}

TEST(BackgroundProcess, ReportsItsOwnEnd) {
  kivtest::BackgroundProcess child(kChild, {"error", "bye", "exit", "4"});
  auto end = child.wait(5s);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->exit_code, 4);
  EXPECT_EQ(end->signal, 0);
  // Error output written before the child ended can still be read after wait() has reported the
  // end.
  EXPECT_TRUE(child.wait_for_output("bye", 1s));
}

TEST(FindProgram, GivesTheNameItselfWhenNothingIsFound) {
  EXPECT_EQ(kivtest::find_program("kiv-no-such-program"), "kiv-no-such-program");
}

}  // namespace
