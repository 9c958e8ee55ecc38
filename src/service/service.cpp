/*
 * Installs, removes, reports on and restarts the login service that runs the proxy, using
 * launchctl on macOS and systemctl user-unit commands otherwise. Install checks pairing and the
 * model-API client set-up, then reads the local key. It writes the service file through a
 * temporary file, stops any running proxy and loads the service, then probes the proxy to word its
 * closing line. Status and restart read the stored local key to probe the proxy. Every system
 * command goes through run_command with the environment's command recorder, and with a recorder
 * set, waiting for a proxy returns false at once.
 */
#include "service/service.h"

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "config/proxy_port.h"
#include "keystore/keystore.h"
#include "platform/cgroup.h"
#include "platform/command_runner.h"
#include "platform/console.h"
#include "platform/files.h"
#include "proto/utf8.h"
#include "proxy/local_key.h"
#include "proxy/proxy_control.h"
#include "proxy/trust.h"
#include "service/service_files.h"
#include "text.h"

namespace {

using namespace std::chrono_literals;

// Bootstrap is tried up to ten times, 300 ms apart, so launchd gets nine pauses (2.7 s) to finish
// tearing down the old agent.
constexpr int kBootstrapTries = 10;
constexpr auto kBootstrapPause = 300ms;
// This is the pause between proxy probes in wait_for_proxy; together with the probe count it
// bounds that wait.
constexpr auto kAnswerPause = 100ms;

const std::string kUnit(kSystemdUnitName);

// Links are followed, as a stat of the path does.
bool metadata_readable(const std::filesystem::path& path) {
  // Any error from status counts as unreadable, so a missing file and a permission failure both
  // read as not installed.
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec;
}

// The stored local key; none when absent or unreadable.
std::optional<Secret> stored_local_key(const AppEnv& env) {
  auto key = keystore_get(env.keystore, kLocalProxyKeySecret);
  // A failed read and an absent entry both give nullopt, so callers treat an unreadable keystore
  // as having no key.
  if (!key || !*key) return std::nullopt;
  // Moving the secret out leaves the loaded copy wiped by Secret's move constructor.
  return std::move(**key);
}

// The write of the service file goes through a temporary file beside it; its
// errors still name the service file, whose write it is.
Result<void> write_service_file(const std::filesystem::path& path, std::string_view text) {
  // The temporary file is the service file's path with .tmp appended, in the same folder.
  std::filesystem::path temp = path;
  temp += ".tmp";
  auto written = replace_file_atomically(path, temp, text, 0644);
  if (written) return {};
  const std::string& message = written.error().message;
  // Errors that name the temporary file are rewritten as a Failed error naming the service file,
  // keeping the text after the temporary's path. For example, "... /x/a.tmp: disk full" becomes
  // "couldn't write /x/a: disk full". Errors without that marker pass through unchanged.
  const std::string marker = path_text(temp) + ": ";
  auto at = message.find(marker);
  if (at == std::string::npos) return written.error();
  return AppError::failed("couldn't write " + path_text(path) + ": " + message.substr(at + marker.size()));
}

Result<void> load_systemd_unit(const AppEnv& env) {
  // The reload comes first so systemd sees the newly written unit, then the unit is enabled for
  // login and restarted so it runs from the new file. The first failure ends the chain.
  KIV_TRY(run_systemctl(env.command_recorder, {"--user", "daemon-reload"}));
  KIV_TRY(run_systemctl(env.command_recorder, {"--user", "enable", kUnit}));
  return run_systemctl(env.command_recorder, {"--user", "restart", kUnit});
}

// launchd may still be tearing the old agent down after bootout: retried.
Result<void> load_launchd_agent(const AppEnv& env, const std::filesystem::path& path) {
  (void)run_command(env.command_recorder, "launchctl", {"bootout", launchd_service_target()});
  // The bootout result is ignored because there may be no agent loaded; only the bootstrap
  // attempts decide success, and the output of the last one goes into the error.
  CommandOutput last;
  for (int attempt = 1; attempt <= kBootstrapTries; ++attempt) {
    last = run_command(env.command_recorder, "launchctl", {"bootstrap", launchd_domain(), path_text(path)});
    if (last.ok) return {};
    // There is no pause after the final attempt, since nothing follows it.
    if (attempt < kBootstrapTries) std::this_thread::sleep_for(kBootstrapPause);
  }
  return AppError::misconfigured("launchd wouldn't load " + path_text(path) + " (" + last.output +
                                 "). Run `kiv service install` again, or `kiv service uninstall` to remove it");
}

std::string closing_line(const AppEnv& env) {
  const std::string url = proxy_base_url(env);
  // With a recorder, no commands really ran, so no proxy is waited for and the line speaks of the
  // future.
  if (env.command_recorder) return "The proxy will run at " + url + ", and start when you log in.";
  if (wait_for_proxy(env)) return "The proxy runs at " + url + " now, and starts when you log in.";
  return "Installed, but the proxy isn't answering at " + url +
         " yet. Run `kiv service status` in a moment, or `kiv proxy` to see why";
}

}  // namespace

bool service_installed(const AppEnv& env) {
  // This is false on systems without a service file path, and when the file's metadata can't be
  // read.
  auto path = service_file_path(env);
  return path && metadata_readable(*path);
}

std::string service_status_text(const AppEnv& env) {
  auto path = service_file_path(env);
  if (!path) return "not available on this OS";
  if (!metadata_readable(*path)) return "not installed";
  // On macOS, launchctl print succeeds only for a loaded agent; is-enabled --quiet reports through
  // its exit status alone.
  CommandOutput check =
      env.os_kind == OsKind::MacOs
          ? run_command(env.command_recorder, "launchctl", {"print", launchd_service_target()})
          : run_command(env.command_recorder, "systemctl", {"--user", "is-enabled", "--quiet", kUnit});
  if (check.ok) return "installed, starts at login (" + path_text(*path) + ")";
  return "installed but not loaded; run `kiv service install` again (" + path_text(*path) + ")";
}

Result<std::vector<std::string>> service_install(const AppEnv& env) {
  auto path = service_file_path(env);
  if (!path) return AppError::misconfigured(std::string(kServiceNotAvailable));
  // A config load error is returned as it is, while a missing config is reported as not paired.
  std::optional<Config> config = KIV_TRY(load_config(env.config_dir));
  if (!config) return AppError::not_paired();
  {
    // Built only to surface an unusable model-API address or TLS set-up.
    ModelApiClient client = KIV_TRY(model_api_client(*config));
    (void)client;
  }
  // The local key is read before anything is written, so a keystore failure leaves no file behind;
  // the key is also needed to stop a running proxy.
  Secret local_key = KIV_TRY(local_proxy_key(env));
  const std::string text = env.os_kind == OsKind::MacOs ? launchd_plist_text(env) : systemd_unit_text(env);
  const std::filesystem::path folder = path->parent_path();
  std::error_code error;
  // With an error code, create_directories treats an existing folder as success, so only real
  // failures return here.
  std::filesystem::create_directories(folder, error);
  if (error) return io_error("create", folder, error);
  KIV_TRY(write_service_file(*path, text));

  std::vector<std::string> lines{"Wrote " + path_text(*path)};
  // Any running proxy is stopped before the service is loaded, so a proxy answering the later
  // probe is the service's own.
  stop_proxy_and_wait(env, local_key);
  if (env.os_kind == OsKind::MacOs) {
    KIV_TRY(load_launchd_agent(env, *path));
  } else {
    KIV_TRY(load_systemd_unit(env));
  }
  lines.push_back(closing_line(env));
  return lines;
}

Result<std::vector<std::string>> service_uninstall(const AppEnv& env) {
  auto path = service_file_path(env);
  if (!path) return AppError::misconfigured(std::string(kServiceNotAvailable));
  // A service that isn't installed is a success with an explanatory line, so uninstall can safely
  // be repeated.
  if (!metadata_readable(*path)) return std::vector<std::string>{"The login service isn't installed."};
  if (env.os_kind == OsKind::MacOs) {
    (void)run_command(env.command_recorder, "launchctl", {"bootout", launchd_service_target()});
  } else {
    (void)run_command(env.command_recorder, "systemctl", {"--user", "disable", "--now", kUnit});
  }
  // Unload results are ignored, so a unit or agent that isn't loaded doesn't block removing its
  // file.
  std::error_code error;
  // remove returns false without an error when the file is already gone, and that also counts as
  // removed.
  if (!std::filesystem::remove(*path, error) && error) return io_error("remove", *path, error);
  // After the unit file is gone, daemon-reload makes systemd drop the unit.
  if (env.os_kind != OsKind::MacOs) {
    (void)run_command(env.command_recorder, "systemctl", {"--user", "daemon-reload"});
  }
  return std::vector<std::string>{"Removed the login service (" + path_text(*path) + ")."};
}

Result<void> print_service_status(const AppEnv& env) {
  const std::string url = proxy_base_url(env);
  bool running = false;
  // Without a stored local key the proxy can't be probed, so it is reported as not running.
  if (auto key = stored_local_key(env)) running = probe_proxy(env, *key).has_value();
  const std::string proxy = (running ? "running at " : "not running at ") + url;
  print_lines({"Service:    " + service_status_text(env), "Proxy:      " + proxy});
  return {};
}

bool wait_for_proxy(const AppEnv& env) {
  // A recorder means commands were only recorded, so no proxy started by them can be answering.
  if (env.command_recorder) return false;
  auto key = stored_local_key(env);
  if (!key) return false;
  const int probes = proxy_start_probes(env);
  // Any answer counts here, whatever fingerprint it reports; with 50 probes, the pauses add up to
  // at most about 5 s plus the probe time.
  for (int probe = 0; probe < probes; ++probe) {
    if (probe_proxy(env, *key)) return true;
    std::this_thread::sleep_for(kAnswerPause);
  }
  return false;
}

bool restart_via_login_service(const AppEnv& env, const Secret& local_key, std::string_view fingerprint) {
  if (!service_installed(env)) return false;
  // kickstart -k kills a running agent and starts it again, and systemctl restart stops and starts
  // the unit.
  CommandOutput restarted =
      env.os_kind == OsKind::MacOs
          ? run_command(env.command_recorder, "launchctl", {"kickstart", "-k", launchd_service_target()})
          : run_command(env.command_recorder, "systemctl", {"--user", "restart", kUnit});
  if (!restarted.ok) return false;
  // Only a proxy reporting the given fingerprint counts, so an old instance that still answers
  // isn't taken for the restarted one.
  return wait_for_proxy_fingerprint(env, local_key, fingerprint);
}

bool runs_as_login_service() { return in_systemd_unit(kSystemdUnitName); }

bool request_login_service_restart(const AppEnv& env) {
  // --no-block returns once the job is queued, because this process is the one the restart has to
  // stop.
  const CommandOutput restart =
      run_command(env.command_recorder, "systemctl", {"--user", "restart", "--no-block", kUnit});
  // systemctl runs in this unit's cgroup, so the stop that the restart begins
  // may end it by SIGTERM before it has exited: the restart was taken then.
  return restart.ok || restart.signalled;
}

void print_lines(const std::vector<std::string>& lines) {
  // The lines are joined into one buffer and written in a single call.
  std::string text;
  for (const auto& line : lines) text += line + '\n';
  write_stdout(text);
}
