/*
 * Turns a run_with_pipes result into a CapturedRun; none when the run couldn't start.
 */
#include "platform/captured_run.h"

#include "platform/piped_run.h"

std::optional<CapturedRun> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args) {
  auto run = run_with_pipes(program, args, false);
  if (!run) return std::nullopt;
  // A missing exit code reads as -1.
  return CapturedRun{std::move(run->out), std::move(run->err), run->exit_code.value_or(-1)};
}
