// Starting a program detached from this one: a new session (no controlling
// terminal), standard streams on the null device, no descriptor of ours
// inherited, the environment and working directory inherited. The caller never
// waits: a detached thread reaps the child so that no zombie stays while this
// process lives. It waits for that child's id only, so other waits (such as
// run_command's) are undisturbed. Safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// Empty on success; otherwise the system's error (for example "No such file or
// directory" for a missing program), and nothing was started.
[[nodiscard]] std::error_code spawn_detached(const std::filesystem::path& program,
                                             const std::vector<std::string>& args);
