#include "app/token.h"

#include <optional>
#include <string>
#include <system_error>

#include "config/config.h"
#include "config/proxy_port.h"
#include "platform/console.h"
#include "platform/error_text.h"
#include "platform/spawn.h"
#include "proxy/local_key.h"
#include "proxy/proxy_control.h"
#include "proxy/trust.h"
#include "relay/account_page.h"
#include "relay/credential_cache.h"
#include "service/service.h"
#include "update/auto_update.h"
#include "update/update_command.h"

// The line is made in a buffer sized for it up front: one that grew would
// give the allocator back a copy of the key unwiped.
Result<void> print_local_key(const Secret& key) {
  std::string line;
  line.reserve(key.size() + 1);
  line.append(key.view());
  line += '\n';
  const std::error_code error = write_standard_stream(1, line);
  wipe_string(line);
  if (error) return AppError::failed("couldn't write the key: " + system_error_text(error));
  return {};
}

Result<void> ensure_local_proxy(const AppEnv& env, const Config& config, const Secret& local_key,
                                std::string_view fingerprint) {
  if (std::optional<std::string> running = probe_proxy(env, local_key)) {
    if (*running == fingerprint) return {};
    stop_proxy_and_wait(env, local_key);
  }
  {
    // Built only to surface an unusable address or TLS set-up before starting.
    ModelApiClient client = KIV_TRY(model_api_client(config));
    (void)client;
  }
  if (restart_via_login_service(env, local_key, fingerprint)) return {};
  if (std::error_code error = spawn_detached(env.exe_path, {"proxy"})) {
    return AppError::failed("couldn't start kiv's local proxy: " + system_error_text(error));
  }
  if (!wait_for_proxy_fingerprint(env, local_key, fingerprint)) {
    return AppError::failed("kiv's local proxy didn't start on 127.0.0.1:" + std::to_string(proxy_port(env)) +
                            ". Run `kiv proxy` to see why, or set KIV_PROXY_PORT if that port is taken");
  }
  return {};
}

Result<void> run_token(const AppEnv& env) {
  {
    Result<Secret> credential = current_credential(env, false);
    if (!credential) {
      open_account_page_if_removed(env, credential.error());
      return std::move(credential).error();
    }
  }
  std::optional<Config> config = KIV_TRY(load_config(env.config_dir));
  if (!config) return AppError::not_paired();
  Secret local_key = KIV_TRY(local_proxy_key(env));
  const std::string fingerprint = proxy_fingerprint(*config, release_trust());
  KIV_TRY(ensure_local_proxy(env, *config, local_key, fingerprint));
  // Read again: another run may have stored a different key meanwhile.
  Secret stored_key = KIV_TRY(local_proxy_key(env));
  KIV_TRY(print_local_key(stored_key));
  // Housekeeping once the key is out, in this order; none of it can fail the command.
  remove_old_executable(env.exe_path);
  refresh_harness_settings_if_needed(env);
  maybe_start_auto_update(env);
  return {};
}
