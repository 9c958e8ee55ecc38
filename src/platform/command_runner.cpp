/*
 * With a recorder, run_command only records the joined line and reports the recorder's outcome.
 * Otherwise it runs the program through run_with_pipes.
 */
#include "platform/command_runner.h"

#include "platform/error_text.h"
#include "platform/paths.h"
#include "platform/piped_run.h"
#include "proto/utf8.h"

CommandOutput run_command(const std::shared_ptr<CommandRecorder>& recorder, const std::string& program,
                          const std::vector<std::string>& args) {
  if (recorder) {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    recorder->record(std::move(line));
    return {recorder->outcome() == RecordedOutcome::Succeeds, {}, recorder->outcome() == RecordedOutcome::Signalled};
  }
  auto run = run_with_pipes(path_from_utf8(program), args, true);
  if (!run) return {false, "couldn't run " + program + ": " + system_error_text(run.error())};
  const bool ok = run->exit_code == 0;
  // Standard output comes before standard error whatever order they were written in, and the trim
  // takes only the outer white space.
  const std::string joined = utf8_lossy(run->out) + utf8_lossy(run->err);
  // An exit code with no value means no exit happened, the case the header counts as ended by a
  // signal.
  return {ok, std::string(trim_white_space(joined)), !run->exit_code.has_value()};
}
