// Hermes: the managed `velmora` provider block in config.yaml.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "config/app_env.h"
#include "error.h"
#include "setup/shared.h"

std::filesystem::path hermes_config_path(const AppEnv& env);

// The managed block for entry indentation I, unit U and line ending E.
std::string hermes_provider_block(const SetupContext& ctx, std::string_view indent, std::string_view unit,
                                  std::string_view eol);

// The Hermes case of setup_harness.
Result<std::string> hermes_text(const AppEnv& env, const SetupContext& ctx, bool apply);
