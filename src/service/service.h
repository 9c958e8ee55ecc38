// The login service: `kiv proxy` run at login as a systemd user unit (Linux)
// or a launchd agent (macOS); other systems have none and say so. install and
// uninstall build their lines and return them; the caller prints them only on
// success. Everything blocks on the calling thread (system commands until they
// exit, probes of the proxy with their pauses); nothing is shared.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/app_env.h"
#include "error.h"
#include "secret.h"

// The Misconfigured message of install and uninstall where there is no login service.
inline constexpr std::string_view kServiceNotAvailable =
    "kiv can't run its proxy as a login service on this OS yet. Run `kiv token` once after you log in to start it, "
    "or set the tool up with `kiv token` as its key command";

// Whether this system has a login-service file and it exists (links followed).
bool service_installed(const AppEnv& env);

// The value of the Service line of `kiv status` and `kiv service status`.
std::string service_status_text(const AppEnv& env);

// Writes the service file, stops a running proxy and loads the service, which
// starts the proxy. A failure after the file is written leaves it in place.
Result<std::vector<std::string>> service_install(const AppEnv& env);
// Unloads the service and removes its file; "isn't installed" when there is none.
Result<std::vector<std::string>> service_uninstall(const AppEnv& env);
// Prints the Service and Proxy lines of `kiv service status`.
Result<void> print_service_status(const AppEnv& env);

// True once a proxy answers with any fingerprint (up to 50 probes 100 ms
// apart); false at once with a command recorder or without a stored local key.
bool wait_for_proxy(const AppEnv& env);

// Restarts the proxy through an installed login service and waits for one
// that reports `fingerprint`. False when there is no service, the restart
// command failed, or no such proxy answered in time.
bool restart_via_login_service(const AppEnv& env, const Secret& local_key, std::string_view fingerprint);

// Whether this process is the Linux login service's own: systemd runs it in
// the unit's cgroup. A proxy that `kiv token` started is not, also where the
// unit is installed.
bool runs_as_login_service();

// Asks systemd to restart the login service and doesn't wait for it
// (`systemctl --user restart --no-block kiv-proxy.service`): for the service's
// own process, whose end the restart waits for. True when systemctl took the
// request, also when the unit's stop ended systemctl before it exited.
bool request_login_service_restart(const AppEnv& env);

// Each line and a line feed on standard output.
void print_lines(const std::vector<std::string>& lines);
