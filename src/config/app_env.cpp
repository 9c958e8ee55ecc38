/*
 * Builds the run context from inputs gathered once from the process: the folder layout, a snapshot
 * of the environment, and the keystore and prefetch choices; later lookups read the snapshot
 * rather than the live environment, and now_secs lets tests fix the clock.
 */
#include "config/app_env.h"

#include <ctime>

#include "platform/paths.h"
#include "proto/utf8.h"
#include "text.h"

// The lookup is case-sensitive; the returned view points into env's snapshot and lives only as
// long as that snapshot does.
std::optional<std::string_view> env_var(const AppEnv& env, std::string_view name) {
  auto it = env.env_snapshot.find(std::string(name));
  if (it == env.env_snapshot.end()) return std::nullopt;
  std::string_view value = trim_white_space(it->second);
  if (value.empty()) return std::nullopt;
  return value;
}

Result<AppEnv> build_app_env(AppEnvInputs in) {
  if (!in.home_dir) return AppError::failed("couldn't find your home directory");
  AppEnv env;
  env.home_dir = *in.home_dir;
  // KIV_CONFIG_DIR is used untrimmed and holds secrets.json as well; without it, secrets.json
  // stays under the home folder even when the OS config base is elsewhere.
  if (in.kiv_config_dir && !in.kiv_config_dir->empty()) {
    env.config_dir = path_from_utf8(*in.kiv_config_dir);
    env.secrets_path = env.config_dir / "secrets.json";
  } else {
    if (!in.os_config_base) return AppError::failed("couldn't find the OS config directory");
    env.config_dir = *in.os_config_base / "kiv";
    env.secrets_path = env.home_dir / ".config" / "kiv" / "secrets.json";
  }
  // The snapshot has to be in place before env_var reads KIV_KEYSTORE and KIV_PREFETCH below.
  env.env_snapshot = std::move(in.environment);

  if (auto choice = env_var(env, "KIV_KEYSTORE")) {
    std::string value = ascii_lower(*choice);
    if (value == "keychain" || value == "os") {
      env.keystore = Keystore::keychain();
    } else if (value == "file") {
      env.keystore = Keystore::file(env.secrets_path);
    } else {
      return AppError::failed("KIV_KEYSTORE=" + value + " is not supported; use `file` or leave it unset");
    }
  }
  env.exe_path = in.exe_path.value_or("kiv");
  auto prefetch = env_var(env, "KIV_PREFETCH");
  // Only a value that trims to exactly "0" turns prefetch off.
  env.prefetch = !(prefetch && *prefetch == "0");
  return env;
}

Result<AppEnv> load_app_env() {
  AppEnvInputs in;
  in.home_dir = home_folder();
  in.kiv_config_dir = process_env("KIV_CONFIG_DIR");
  in.os_config_base = os_config_base(in.home_dir);
  in.environment = process_environment();
  in.exe_path = executable_path();
  return build_app_env(std::move(in));
}

AppEnv clone_app_env(const AppEnv& env) { return env; }

std::uint64_t now_secs(const AppEnv& env) {
  if (env.fixed_now) return *env.fixed_now;
  std::time_t t = std::time(nullptr);
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}
