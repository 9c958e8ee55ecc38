// Running programs from tests.
//
//   kivtest::ProcessOptions opts;
//   opts.env["KIV_KEYSTORE"] = "file";        // set or override
//   opts.env["NO_COLOR"] = std::nullopt;      // remove
//   auto r = kivtest::run_process(KIV_BIN, {"status"}, opts);
//   EXPECT_EQ(r.exit_code, 0); EXPECT_EQ(r.out, ...); EXPECT_EQ(r.err, "");
//
//   kivtest::BackgroundProcess sim(KIV_SIM_BIN, {"--port", "0"});
//   auto line = sim.wait_for_line(std::chrono::seconds(5));  // first stdout line
//   ...; auto end = sim.stop();                                 // SIGTERM, then SIGKILL
//
// The child starts in its own process group with SIGPIPE at its default and
// the test's environment plus the overrides (or only the overrides with
// clean_env). Standard input is the given text, else the null device.
// A time limit kills the child's process group; run_process then reports
// timed_out. Each object is for one thread; different objects may run at once.
//
// Windows has no signals: the group is a job object the child starts in, and
// ending it (for a time limit, or stop() with any signal) terminates every
// process in it at once, reported as the signal it stands for. A program the
// child starts detached (kiv's proxy) stays in that job, so it is ended too.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivtest {

// The signals the results report (the numbers are the same on Linux and macOS).
inline constexpr int kSignalInterrupt = 2;
inline constexpr int kSignalKill = 9;
inline constexpr int kSignalTerminate = 15;

struct ProcessOptions {
  // Variables to set (a value) or remove (nullopt), over the test's environment.
  std::map<std::string, std::optional<std::string>> env;
  bool clean_env = false;            // start from an empty environment
  std::optional<std::string> input;  // standard input; the null device when absent
  std::chrono::milliseconds time_limit{30000};
  std::filesystem::path cwd;  // empty: the test's working directory
};

struct ProcessResult {
  int exit_code = -1;      // the exit status when the child exited normally, else -1
  int signal = 0;          // the signal that ended the child, else 0
  bool timed_out = false;  // the time limit ran out and the child was killed
  std::string out;         // standard output
  std::string err;         // standard error
};

// The program's path through PATH (run_process takes paths); `name` itself when it isn't found.
std::string find_program(const std::string& name);

// Runs `program` (a path) with `args` until it ends or the time limit runs out.
// Throws std::runtime_error when the program can't be started.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// Whether the tests run as root, whom file permission bits don't stop.
bool running_as_root();
// Runs `body` in a forked child as the user nobody (user and group 65534),
// who owns none of the test's files, and gives true when the child could
// switch to that user and `body` gave true. Only root can switch users.
bool in_child_as_nobody(const std::function<bool()>& body);

namespace detail {

// A started child with pipes on its standard streams (the parent's ends don't
// block). Descriptors on Linux and macOS, handles on Windows; -1 for none.
struct Child {
  using Handle = std::intptr_t;
  pid_t pid = -1;                 // -1 once reaped
  pid_t group = -1;               // the process group, kept after the reap
  Handle process = -1, job = -1;  // Windows: the process and the job it runs in
  Handle in = -1, out = -1, err = -1;
  std::thread feeder;            // Windows: writes the standard input
  std::atomic<int> ended_by{0};  // Windows: the signal the group was ended for

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Ends nothing: closes what is left open (after a kill, or after the reap).
  ~Child();

  // Throws std::runtime_error when the program can't be started.
  void start(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options);

  // Reads what is there; false once the pipe is closed.
  static bool drain(Handle& fd, std::string& into);
  // Writes what the pipe takes of input[offset...]; closes it when all is written or the child left.
  void feed(const std::string& input, std::size_t& offset);
  // Waits up to `limit` for output to read, room for input, or the child's end.
  void wait_for_activity(std::chrono::milliseconds limit) const;
  // Reaps the child (waiting when `block`); fills the status fields once it has ended.
  bool reap(ProcessResult& result, bool block);
  // Safe beside another thread's reads and reaps of the same child.
  void kill_group(int sig);
  void close_all();
};

}  // namespace detail

// A program left running while the test talks to it; its output is collected
// by a thread of its own. Dropping it kills its process group and reaps it.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const ProcessOptions& options = {});
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess();

  pid_t pid() const { return pid_; }

  // The next whole line of standard output (without its "\n"), or none when the
  // time runs out or the output ends first.
  std::optional<std::string> wait_for_line(std::chrono::milliseconds limit);
  // Waits until standard output or error holds `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit);

  std::string out();
  std::string err();
  // True until the child has ended.
  bool running();
  // Waits up to `limit` for the child to end by itself.
  std::optional<ProcessResult> wait(std::chrono::milliseconds limit);
  // Sends `sig` to the child's process group, waits up to `grace`, then kills it.
  ProcessResult stop(int sig = kSignalTerminate, std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  void collect();

  detail::Child child_;
  pid_t pid_ = -1;
  std::string input_;
  std::mutex mutex_;
  std::condition_variable changed_;
  ProcessResult result_;
  std::size_t line_start_ = 0;
  bool out_closed_ = false;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace kivtest
