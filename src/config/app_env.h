// The run context: built once by main after the command line is parsed, then
// lent read-only to every operation. Threads that outlive their caller (the
// proxy's tasks and blocking jobs) take their own copy with clone_app_env;
// only the command recorder is shared between copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "keystore/keystore.h"
#include "platform/command_runner.h"
#include "platform/os.h"

enum class OsKind : std::uint8_t { MacOs = 0, Linux = 1, OtherOs = 2 };

// The kind of system this build is for; Windows has no login service.
constexpr OsKind build_os_kind() {
  switch (kBuildOs) {
    case BuildOs::MacOs:
      return OsKind::MacOs;
    case BuildOs::Linux:
      return OsKind::Linux;
    case BuildOs::Windows:
    case BuildOs::OtherPosix:
      return OsKind::OtherOs;
  }
  return OsKind::OtherOs;
}

struct AppEnv {
  std::optional<std::uint64_t> fixed_now;  // Unix seconds that stand in for the clock
  std::filesystem::path config_dir;
  std::filesystem::path secrets_path;
  std::filesystem::path home_dir;
  std::filesystem::path exe_path;
  Keystore keystore;
  std::chrono::nanoseconds relay_timeout = std::chrono::seconds(30);
  std::map<std::string, std::string> env_snapshot;
  std::shared_ptr<CommandRecorder> command_recorder;
  bool prefetch = true;
  OsKind os_kind = build_os_kind();
};

// Builds the run context from the process environment.
Result<AppEnv> load_app_env();

// The building steps, with the process's values passed in so tests can drive them.
struct AppEnvInputs {
  std::optional<std::filesystem::path> home_dir;        // none: no home folder
  std::optional<std::filesystem::path> os_config_base;  // none: no OS config folder
  std::optional<std::string> kiv_config_dir;            // KIV_CONFIG_DIR, untrimmed
  std::map<std::string, std::string> environment;
  std::optional<std::filesystem::path> exe_path;
};
Result<AppEnv> build_app_env(AppEnvInputs inputs);

// A variable of the snapshot, trimmed of white space; none when it is absent or blank.
std::optional<std::string_view> env_var(const AppEnv& env, std::string_view name);

AppEnv clone_app_env(const AppEnv& env);

// Now in whole Unix seconds: fixed_now when set, else the system clock (0 before 1970).
std::uint64_t now_secs(const AppEnv& env);
