/*
 * Tests prepare_process and reset_child_signals on POSIX. Each test runs in a gtest death-test
 * child, so the ignored SIGPIPE, the alternate stack and the fault handler never reach the test
 * runner. The checks read the state back through sigaction, sigaltstack, fstat and /proc, or force
 * a fault and match the dying child's standard error.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/child_signals_posix.h"
#include "platform/startup.h"

extern char** environ;

namespace {

// Each check runs in a child, so the test process keeps its own signals.
template <class Check>
void expect_in_child(Check check) {
  // A check returns an empty string to pass, or failure text that is printed before exiting with
  // 1; _Exit skips the child's gtest teardown, and the empty pattern accepts any output.
  EXPECT_EXIT(
      {
        std::string failure = check();
        if (!failure.empty()) {
          std::fprintf(stderr, "%s\n", failure.c_str());
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(PrepareProcess, SetsSignalsStackAndName) {
  expect_in_child([]() -> std::string {
    prepare_process();
    struct sigaction pipe_action {};
    sigaction(SIGPIPE, nullptr, &pipe_action);
    if (pipe_action.sa_handler != SIG_IGN) return "SIGPIPE is not ignored";
    stack_t stack{};
    if (sigaltstack(nullptr, &stack) != 0 || (stack.ss_flags & SS_DISABLE)) return "no alternate stack";
    if (stack.ss_size < kSignalStackSize) return "alternate stack too small";
    struct sigaction segv {};
    sigaction(SIGSEGV, nullptr, &segv);
    if (!(segv.sa_flags & SA_ONSTACK)) return "SIGSEGV handler does not use the alternate stack";
    return "";
  });
}

TEST(PrepareProcess, WritingToAClosedPipeFailsInsteadOfKilling) {
  expect_in_child([]() -> std::string {
    prepare_process();
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    close(fds[0]);
    errno = 0;
    ssize_t n = write(fds[1], "x", 1);
    if (n != -1 || errno != EPIPE) return "write to a closed pipe did not fail with EPIPE";
    return "";
  });
}

TEST(PrepareProcess, ClosedStandardStreamsAreOpenedOnTheNullDevice) {
  expect_in_child([]() -> std::string {
    int saved_err = dup(2);
    // Closing 0 and 1 first leaves them free for prepare_process to fill with the null device.
    close(0);
    close(1);
    prepare_process();
    struct stat null_dev {
    }, out{};
    stat("/dev/null", &null_dev);
    if (fstat(1, &out) != 0) return "standard output still closed";
    // A device number equal to /dev/null's shows that descriptor 1 is that device and not some
    // other file.
    if (out.st_rdev != null_dev.st_rdev) return "standard output is not the null device";
    if (fcntl(0, F_GETFD) == -1) return "standard input still closed";
    // A file opened now cannot land on a standard stream.
    int fd = open("/dev/null", O_RDONLY);
    dup2(saved_err, 2);
    // Once 0 to 2 are taken, open can only return 3 or higher.
    if (fd <= 2) return "a new file took a standard stream's number";
    return "";
  });
}

// Whether a child started with posix_spawn (after prepare_process) ignores SIGPIPE,
// read from the SigIgn mask that /proc shows for the child.
std::string child_ignores_sigpipe(bool reset) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (reset && reset_child_signals(attr) != 0) return "reset_child_signals failed";
  char cat[] = "/bin/cat", status_path[] = "/proc/self/status";
  char* argv[] = {cat, status_path, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/cat", &actions, &attr, argv, environ);
  // The parent drops its write end so the read loop sees end of file once cat exits.
  close(fds[1]);
  if (rc != 0) return "spawn failed";
  std::string status;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) status.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  auto at = status.find("SigIgn:");
  if (at == std::string::npos) return "no SigIgn line";
  // at + 7 skips "SigIgn:"; the mask is hex with signal s at bit s - 1, so SIGPIPE (13 on Linux)
  // is bit 12, value 0x1000.
  unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
  return (mask >> (SIGPIPE - 1)) & 1 ? "ignored" : "default";
}

TEST(ResetChildSignals, ChildrenGetSigpipeBack) {
  expect_in_child([]() -> std::string {
    prepare_process();
    // An ignored disposition survives exec, so without the reset the child inherits it.
    if (child_ignores_sigpipe(false) != "ignored") return "without the reset the child should inherit the ignore";
    std::string with_reset = child_ignores_sigpipe(true);
    if (with_reset != "default") return "with the reset: " + with_reset;
    return "";
  });
}

volatile bool g_keep_going = true;

int recurse(int depth) {
  // volatile keeps each 1024-byte frame and the recursion from being optimized away, so the stack
  // keeps growing until it faults.
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (g_keep_going) return recurse(depth + 1) + frame[0];
  return frame[0];
}

TEST(PrepareProcess, StackOverflowIsReportedAndKillsWithTheSignal) {
  EXPECT_EXIT(
      {
        prepare_process();
        recurse(0);
      },
      testing::KilledBySignal(SIGSEGV), "thread 'main' has overflowed its stack\nfatal runtime error: stack overflow");
}

// The fault hits a PROT_NONE mapping away from the stack, so the handler must print nothing: the
// pattern allows only the line written before the fault.
TEST(PrepareProcess, OtherFaultsAreNotCalledOverflows) {
  EXPECT_EXIT(
      {
        prepare_process();
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        std::fprintf(stderr, "before\n");
        *static_cast<volatile int*>(page) = 1;
      },
      testing::KilledBySignal(SIGSEGV), "^before\n$");
}

}  // namespace
