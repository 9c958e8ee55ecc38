// run_command: the one way the program runs another program and collects
// what it printed. With a CommandRecorder in the run context, commands are
// recorded instead of run (tests, and callers that want to see what would run).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct CommandOutput {
  bool ok = false;
  std::string output;
  bool signalled = false;  // a signal ended it before it exited (POSIX)
};

// What run_command gives for a command it only recorded: success, or (for a
// test that follows a caller's road when a command is refused or killed)
// failure, or an end by a signal.
enum class RecordedOutcome : std::uint8_t { Succeeds, Fails, Signalled };

// A list of recorded command lines, shared between run-context copies.
class CommandRecorder {
 public:
  explicit CommandRecorder(RecordedOutcome outcome = RecordedOutcome::Succeeds) : outcome_(outcome) {}
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  RecordedOutcome outcome() const { return outcome_; }

 private:
  const RecordedOutcome outcome_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Runs `program` (a name looked up in PATH, or a path) with `args`, standard
// input on the null device, and waits for it. `output` is its standard output
// followed by its standard error (invalid UTF-8 replaced by U+FFFD), trimmed;
// `ok` is true when it exited with code 0. Never fails: a program that cannot
// be started gives ok false and "couldn't run {program}: {error}".
// `signalled` tells a program that a signal ended from one that exited.
// With a recorder, only the line "program arg1 arg2 ..." is recorded, and ok
// and signalled follow the recorder's outcome, with no output.
// Thread-safe; blocks until the child exits.
CommandOutput run_command(const std::shared_ptr<CommandRecorder>& recorder, const std::string& program,
                          const std::vector<std::string>& args);
