// Codex: the `velmora` model provider in config.toml and the separate
// velmora.config.toml profile file.
#pragma once

#include <filesystem>
#include <string>

#include "config/app_env.h"
#include "error.h"
#include "setup/shared.h"

std::filesystem::path codex_config_path(const AppEnv& env);
std::filesystem::path codex_profile_path(const AppEnv& env);

// [model_providers.velmora] and its auth table, as config.toml gets them.
std::string codex_provider_block(const SetupContext& ctx);
// The text of velmora.config.toml.
std::string codex_profile_text(const SetupContext& ctx);

// The Codex case of setup_harness.
Result<std::string> codex_text(const AppEnv& env, const SetupContext& ctx, bool apply);
