/*
 * Runs one command line end to end. `parse_cli` either yields a `ParserExit`, whose text goes to
 * stdout or stderr and whose status is returned, or a `Cli`. For a `Cli`, the environment is
 * loaded and the command dispatched. A failure at either step is reported and turned into its own
 * exit status, and success returns 0.
 */
#include "cli/cli.h"

#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/dispatch.h"
#include "cli/report.h"
#include "config/app_env.h"
#include "platform/console.h"

namespace {

void write_parser_exit(const ParserExit& exit) {
  // The descriptor only decides whether colour suits the stream being written; the write itself
  // goes through the matching helper.
  const int fd = exit.to_stderr ? 2 : 1;
  std::string text = exit.text.render(colour_wanted(fd));
  exit.to_stderr ? write_stderr(text) : write_stdout(text);
}

}  // namespace

std::uint8_t cli_main(std::vector<std::string> args) {
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<ParserExit>(&parsed)) {
    write_parser_exit(*exit);
    return exit->status;
  }
  // The run context exists only after the parse, so help and version work
  // in any environment.
  auto env = load_app_env();
  if (!env) {
    report_error(env.error());
    return env.error().exit_status();
  }
  // `std::get` cannot throw here: the `ParserExit` case has already returned, so `parsed` holds a
  // `Cli`.
  auto done = dispatch(std::move(*env), std::get<Cli>(parsed).command);
  if (!done) {
    report_error(done.error());
    return done.error().exit_status();
  }
  return 0;
}
