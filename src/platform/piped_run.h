// The one step under run_command and run_captured: start a program with
// standard input on the null device and standard output and error on pipes,
// read both to their end, and wait for it. Blocking; safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

struct PipedRun {
  std::string out;  // standard output, as bytes
  std::string err;  // standard error, as bytes
  // The exit code; none when the program didn't exit by itself (a signal ended it).
  std::optional<int> exit_code;
};

// With `search_path`, a program named without a folder is looked up in PATH
// (on Windows also with ".exe" added, and the system folder first; never the
// current folder). The system's error when it can't be started. On Windows a
// process without a console starts the program with a console but no window
// (CREATE_NO_WINDOW), so nothing flashes on the screen.
std::expected<PipedRun, std::error_code> run_with_pipes(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args, bool search_path);
