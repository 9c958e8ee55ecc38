// Claude Code: the apiKeyHelper and env entries merged into its settings.json,
// and the warnings about ANTHROPIC_ variables that would override them.
#pragma once

#include <boost/json/object.hpp>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/app_env.h"
#include "error.h"
#include "setup/shared.h"

// The published schema address of Claude Code's settings file.
inline constexpr std::string_view kClaudeSettingsSchema = "https://json.schemastore.org/claude-code-settings.json";

std::filesystem::path claude_settings_path(const AppEnv& env);

// apiKeyHelper, skipWebFetchPreflight and the 12 env members, in that order.
boost::json::object claude_settings_patch(const SetupContext& ctx);

// Empty, or one or two warnings about the shell's ANTHROPIC_ variables.
std::string claude_env_warnings(const AppEnv& env, std::string_view proxy_url);

// The patch merged into the file's object; removal lines go to log.
void merge_claude_settings(boost::json::object& settings, const SetupContext& ctx, std::string& log);

// The ClaudeCode case of setup_harness.
Result<std::string> claude_code_text(const AppEnv& env, const SetupContext& ctx, bool apply);
