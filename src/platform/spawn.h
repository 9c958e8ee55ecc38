// Starting a program that runs on its own, never waited for by the caller.
// Arguments are UTF-8 texts (on Windows they reach the child as one command
// line, quoted so that its C runtime splits them back). Standard streams are
// on the null device and no file, pipe or socket of ours is inherited; the
// environment and working directory are. Safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// Starts `program` (a path) detached from this one: a new session without a
// controlling terminal (Windows: DETACHED_PROCESS and CREATE_NEW_PROCESS_GROUP,
// no console). On Linux and macOS a detached thread reaps the child so that
// no zombie stays while this process lives; it waits for that child's id only,
// so other waits (such as run_command's) are undisturbed. On Windows the
// child's handles are closed at once. Empty on success; otherwise the
// system's error (for example the one for a missing file), and nothing was
// started.
[[nodiscard]] std::error_code spawn_detached(const std::filesystem::path& program,
                                             const std::vector<std::string>& args);

// Starts `program` (a path, or a name looked up in PATH; on Windows the
// system folder first and ".exe" added when the name has no extension, never
// the current folder) with no console window of its own (Windows:
// CREATE_NO_WINDOW), and lets a detached thread wait for it to end and
// release it. Empty on success, else the system's error.
[[nodiscard]] std::error_code spawn_without_window(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args);
