// The user's folders, the running executable and the process environment.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

// HOME when set and not empty, else the password database's entry for the user.
std::optional<std::filesystem::path> home_folder();
// The folder that stands for the roaming application data: XDG_CONFIG_HOME
// when it is set and absolute, else ~/.config.
std::optional<std::filesystem::path> os_config_base(const std::optional<std::filesystem::path>& home);
// The running executable's path, when the system can tell it.
std::optional<std::filesystem::path> executable_path();
// Every variable of the process environment; a later duplicate replaces an earlier one.
std::map<std::string, std::string> process_environment();
// A variable straight from the process environment, untrimmed.
std::optional<std::string> process_env(const char* name);
