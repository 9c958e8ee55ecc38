// Where each harness keeps its files: the folders setup writes into and undo
// and re-apply look at. Pure path arithmetic over the run context; thread-safe.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "config/app_env.h"

// The variable's value as a path when set (parts not appended), else home_dir
// joined with each part.
std::filesystem::path dir_from_env_or_home(const AppEnv& env, std::string_view variable,
                                           std::initializer_list<std::string_view> parts);

// CLAUDE_CONFIG_DIR, else ~/.claude.
std::filesystem::path claude_dir(const AppEnv& env);
// CODEX_HOME, else ~/.codex.
std::filesystem::path codex_dir(const AppEnv& env);
// XDG_CONFIG_HOME/opencode, else ~/.config/opencode.
std::filesystem::path opencode_dir(const AppEnv& env);
// PI_CODING_AGENT_DIR, else ~/.omp/agent.
std::filesystem::path omp_agent_dir(const AppEnv& env);
// HERMES_HOME (a leading "~/" or "~\" means the home folder), else
// LOCALAPPDATA/hermes, else ~/.hermes.
std::filesystem::path hermes_home(const AppEnv& env);
