// `kiv update`: installs the latest release in place of the running
// executable when it is newer and every file of it is vouched for by the
// release key, then runs the new executable once as `update --refresh`.
// Also the two pieces other commands use after an update: removing the
// moved-aside executable (`kiv token`) and handing a proxy that stopped for
// the update over to the new executable (`kiv proxy`). Blocking; runs on the
// calling thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "config/app_env.h"
#include "error.h"

struct UpToDate {};
struct Updated {
  std::string old_version;  // the running program's
  std::string new_version;  // the release's VERSION, trimmed
};
using UpdateOutcome = std::variant<UpToDate, Updated, AppError>;

// The update's steps, from the release folder to the replaced executable.
UpdateOutcome update_to_latest_release(const AppEnv& env);

// The command: prints its lines (nothing with `auto_`) and gives the error
// for main to report; with `auto_` every failure is dropped.
Result<void> run_update(const AppEnv& env, bool auto_);

// Swaps the executable on disk for `bytes` while it runs: the new file is
// written beside it (".{name}.update-{pid}", with the executable's permission
// bits) and flushed, the executable is moved aside to "{name}.old", and the
// new file takes its name. When that last rename fails the moved-aside
// executable is put back, so the user's path never lacks a program.
Result<void> replace_running_executable(const std::filesystem::path& exe, std::string_view bytes);

// The same with the file renames done by `rename` (the system's rename in the
// function above), so a test can make one of them fail.
using RenameFile = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
Result<void> replace_running_executable_with(const std::filesystem::path& exe, std::string_view bytes,
                                             const RenameFile& rename);

// What the new executable printed when run as `update --refresh`; none when
// it couldn't be started.
struct ChildOutput {
  std::string out;
  std::string err;
};
std::optional<ChildOutput> run_refresh_child(const std::filesystem::path& exe);

// Deletes "{name}.old" beside `exe`; every error is ignored.
void remove_old_executable(const std::filesystem::path& exe);

// Starts `exe proxy` detached. Failed "couldn't start the updated kiv: {error}".
Result<void> start_updated_proxy(const std::filesystem::path& exe);

// Puts the updated executable (env's exe_path) in the place of a proxy that
// stopped for an update. When this process is the Linux login service's
// (`in_login_service`), systemd is asked to restart the unit, which then runs
// the new executable as its main process; a process started from here would
// stay in the unit and be stopped with it once this one exits. Otherwise, and
// when systemctl refuses the restart, start_updated_proxy. Nothing waits for
// the new proxy: systemd starts it once this process has ended.
Result<void> hand_over_to_updated_proxy(const AppEnv& env, bool in_login_service);
