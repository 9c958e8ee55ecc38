// OpenCode and OMP: the generated TypeScript plug-in and extension, and the
// default model in opencode.json.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "config/app_env.h"
#include "error.h"
#include "setup/shared.h"

// The published schema address of OpenCode's configuration file.
inline constexpr std::string_view kOpenCodeSchema = "https://opencode.ai/config.json";

std::filesystem::path opencode_plugin_path(const AppEnv& env);
std::filesystem::path omp_extension_path(const AppEnv& env);

// The template with its three constant lines set for this install and plan.
std::string rewrite_template_constants(std::string_view template_text, const SetupContext& ctx);

// The OpenCode and Omp cases of setup_harness.
Result<std::string> opencode_text(const AppEnv& env, const SetupContext& ctx, bool apply);
Result<std::string> omp_text(const AppEnv& env, const SetupContext& ctx, bool apply);

extern const std::string_view OPENCODE_PLUGIN_TEMPLATE;
extern const std::string_view OMP_EXTENSION_TEMPLATE;
