/*
 * Resolves the folder each harness keeps its files in from the run context: a set environment
 * variable takes precedence, otherwise a fixed path under env.home_dir is used.
 * dir_from_env_or_home carries the shared rule, and the two resolvers that differ from it add a
 * second variable or expand a tilde prefix.
 */
#include "setup/folders.h"

#include "platform/paths.h"

namespace fs = std::filesystem;

fs::path dir_from_env_or_home(const AppEnv& env, std::string_view variable,
                              std::initializer_list<std::string_view> parts) {
  // A set variable is used whole, with parts not appended: CODEX_HOME=/x gives /x, not /x/.codex.
  if (auto value = env_var(env, variable)) return path_from_utf8(*value);
  fs::path dir = env.home_dir;
  for (std::string_view part : parts) dir /= path_from_utf8(part);
  return dir;
}

fs::path claude_dir(const AppEnv& env) { return dir_from_env_or_home(env, "CLAUDE_CONFIG_DIR", {".claude"}); }

fs::path codex_dir(const AppEnv& env) { return dir_from_env_or_home(env, "CODEX_HOME", {".codex"}); }

fs::path opencode_dir(const AppEnv& env) {
  // Here the variable names the parent folder, so /cfg becomes /cfg/opencode.
  if (auto xdg = env_var(env, "XDG_CONFIG_HOME")) return path_from_utf8(*xdg) / "opencode";
  return env.home_dir / ".config" / "opencode";
}

fs::path omp_agent_dir(const AppEnv& env) {
  return dir_from_env_or_home(env, "PI_CODING_AGENT_DIR", {".omp", "agent"});
}

fs::path hermes_home(const AppEnv& env) {
  if (auto home = env_var(env, "HERMES_HOME")) {
    std::string_view value = *home;
    // Only "~/" or "~\" is expanded; a bare "~" stays literal.
    if (value.size() >= 2 && (value.starts_with("~/") || value.starts_with("~\\"))) {
      return env.home_dir / path_from_utf8(value.substr(2));
    }
    return path_from_utf8(value);
  }
  if (auto local = env_var(env, "LOCALAPPDATA")) return path_from_utf8(*local) / "hermes";
  return env.home_dir / ".hermes";
}
