// Running a program to its end with both output streams captured apart, and
// the small file steps of replacing a running executable. Blocking; safe
// from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

struct CapturedRun {
  std::string out;  // standard output, as bytes
  std::string err;  // standard error, as bytes
  int exit_status = -1;
};

// Runs `program` (a path) with `args`, standard input on the null device, and
// waits for it. None when it can't be started.
std::optional<CapturedRun> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args);

// Creates `path` (or empties it) with exactly `mode`, writes all of `bytes`,
// flushes them to the disk and closes it. The first failure's error.
std::error_code write_file_synced(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// The running process's id.
long current_process_id();
