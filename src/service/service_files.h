// The pieces of the login service that carry no command flow: where the
// service file lives on each system, the systemd user unit and the launchd
// agent's property list with their quoting rules and the settings they carry
// into the service, the launchd domain of the logged-in user, and systemctl
// through the command runner. Pure functions of the run context, except
// run_systemctl, which blocks until systemctl exits. Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_env.h"
#include "error.h"

inline constexpr std::string_view kLaunchdLabel = "ai.norvane.kiv-proxy";
inline constexpr std::string_view kSystemdUnitName = "kiv-proxy.service";

// Runs `systemctl args...`; Misconfigured "`systemctl {args}` failed" (plus
// ": {output}" when it printed something) when it doesn't exit with 0.
Result<void> run_systemctl(const std::shared_ptr<CommandRecorder>& recorder, const std::vector<std::string>& args);

// Linux: {XDG_CONFIG_HOME or ~/.config}/systemd/user/kiv-proxy.service;
// macOS: ~/Library/LaunchAgents/ai.norvane.kiv-proxy.plist; else none.
std::optional<std::filesystem::path> service_file_path(const AppEnv& env);

// KIV_CONFIG_DIR, KIV_KEYSTORE, KIV_PROXY_PORT and KIV_PREFETCH, in that
// order, with their trimmed values; absent or blank ones are left out.
std::vector<std::pair<std::string, std::string>> forwarded_env_vars(const AppEnv& env);

// A value in double quotes, with \ as \\, " as \" and % as %%, and control
// characters as C escapes (a line break as \n), so the value stays on its line.
std::string systemd_quote(std::string_view value);
std::string systemd_unit_text(const AppEnv& env);

// & as &amp;, < as &lt;, > as &gt;; quotes stay.
std::string xml_escape(std::string_view text);
std::string launchd_plist_text(const AppEnv& env);

// "gui/{uid}": the launchd domain of the logged-in user's graphical login.
std::string launchd_domain();
// "gui/{uid}/ai.norvane.kiv-proxy".
std::string launchd_service_target();
