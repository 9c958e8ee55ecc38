/*
 * Runs child programs either to completion or in the background. run_process loops on one thread:
 * it feeds standard input, drains both output pipes, reaps without blocking, and kills the child's
 * group when the deadline passes. BackgroundProcess runs the same loop in collect() on its own
 * thread. That thread appends output and the exit status to result_ under mutex_ and notifies
 * changed_, so the wait methods on the test's thread can sleep on that condition. stop() joins the
 * thread, after which result_ no longer changes.
 */
#include "testing/process.h"

namespace kivtest {

namespace {

constexpr std::chrono::milliseconds kPollStep{20};

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  detail::Child child;
  child.start(program, args, options);
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  std::size_t fed = 0;
  for (;;) {
    // The parent's end doesn't block, so each pass writes only what the pipe takes and `fed`
    // remembers where to resume.
    if (options.input) child.feed(*options.input, fed);
    if (child.out >= 0) detail::Child::drain(child.out, result.out);
    if (child.err >= 0) detail::Child::drain(child.err, result.err);
    // A grandchild that kept the pipes open must not hold the test: stop reading once the child is gone.
    if (child.reap(result, false)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      // After the kill the reap blocks, so the result holds the signal that ended the child.
      child.kill_group(kSignalKill);
      child.reap(result, true);
      break;
    }
    child.wait_for_activity(kPollStep);
  }
  // Output written just before the child ended is read here, after the loop.
  if (child.out >= 0) detail::Child::drain(child.out, result.out);
  if (child.err >= 0) detail::Child::drain(child.err, result.err);
  child.close_all();
  return result;
}

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     const ProcessOptions& options) {
  child_.start(program, args, options);
  pid_ = child_.pid;
  input_ = options.input.value_or("");
  // Started last, after input_ is set, since collect() reads it.
  reader_ = std::thread([this] { collect(); });
}

BackgroundProcess::~BackgroundProcess() { stop(kSignalKill, std::chrono::milliseconds(0)); }

std::optional<std::string> BackgroundProcess::wait_for_line(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  bool ready = changed_.wait_for(
      lock, limit, [&] { return result_.out.find('\n', line_start_) != std::string::npos || out_closed_; });
  auto end = result_.out.find('\n', line_start_);
  // When the output ends on a partial line, that text is never returned: with "a\nb" and then end
  // of output, the first call gives "a" and the second none.
  if (!ready || end == std::string::npos) return std::nullopt;
  std::string line = result_.out.substr(line_start_, end - line_start_);
  line_start_ = end + 1;
  return line;
}

bool BackgroundProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Searches everything collected from the start, not from line_start_, so text already taken by
  // wait_for_line still matches.
  return changed_.wait_for(lock, limit, [&] {
    return result_.out.find(text) != std::string::npos || result_.err.find(text) != std::string::npos;
  });
}

std::string BackgroundProcess::out() {
  std::lock_guard lock(mutex_);
  return result_.out;
}

std::string BackgroundProcess::err() {
  std::lock_guard lock(mutex_);
  return result_.err;
}

bool BackgroundProcess::running() {
  std::lock_guard lock(mutex_);
  return !ended_;
}

std::optional<ProcessResult> BackgroundProcess::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return ended_; })) return std::nullopt;
  return result_;
}

ProcessResult BackgroundProcess::stop(int sig, std::chrono::milliseconds grace) {
  // Once the reader has been joined, a later stop() just returns the saved result.
  if (reader_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      // Checked under the lock, so the group isn't signalled after collect() has reaped the child.
      if (!ended_) child_.kill_group(sig);
    }
    // From the destructor the grace is zero, so a child still running gets SIGKILL at once.
    if (!wait(grace)) child_.kill_group(kSignalKill);
    reader_.join();
  }
  std::lock_guard lock(mutex_);
  return result_;
}

void BackgroundProcess::collect() {
  std::size_t fed = 0;
  for (;;) {
    std::string out_chunk, err_chunk;
    child_.feed(input_, fed);
    bool out_open = child_.out >= 0 && detail::Child::drain(child_.out, out_chunk);
    if (child_.err >= 0) detail::Child::drain(child_.err, err_chunk);
    ProcessResult status;
    bool gone = child_.reap(status, false);
    {
      std::lock_guard lock(mutex_);
      result_.out += out_chunk;
      result_.err += err_chunk;
      // Lets wait_for_line stop waiting once standard output has closed.
      out_closed_ = !out_open;
      if (gone && !ended_) {
        ended_ = true;
        result_.exit_code = status.exit_code;
        result_.signal = status.signal;
      }
    }
    changed_.notify_all();
    if (gone) break;
    child_.wait_for_activity(kPollStep);
  }
  std::string out_rest, err_rest;
  if (child_.out >= 0) detail::Child::drain(child_.out, out_rest);
  if (child_.err >= 0) detail::Child::drain(child_.err, err_rest);
  child_.close_all();
  {
    std::lock_guard lock(mutex_);
    result_.out += out_rest;
    result_.err += err_rest;
    out_closed_ = true;
  }
  changed_.notify_all();
}

}  // namespace kivtest
