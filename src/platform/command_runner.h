// run_command: the one way the program runs another program and collects
// what it printed. With a CommandRecorder in the run context, commands are
// recorded instead of run (tests, and callers that want to see what would run).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct CommandOutput {
  bool ok = false;
  std::string output;
};

// A list of recorded command lines, shared between run-context copies.
class CommandRecorder {
 public:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

CommandOutput run_command(const std::shared_ptr<CommandRecorder>& recorder,
                          const std::string& program, const std::vector<std::string>& args);
