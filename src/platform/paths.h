// The user's folders, the running executable, the process environment, and
// paths from UTF-8 text. Names and values are UTF-8 everywhere: on Windows they
// are converted from and to the system's UTF-16 here, an unpaired surrogate
// becoming U+FFFD. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Linux and macOS: HOME when set and not empty, else the password database's
// entry for the user. Windows: the known folder FOLDERID_Profile.
std::optional<std::filesystem::path> home_folder();
// The folder that stands for the roaming application data. Linux and macOS:
// XDG_CONFIG_HOME when it is set and absolute, else ~/.config. Windows: the
// known folder FOLDERID_RoamingAppData (`home` is not used).
std::optional<std::filesystem::path> os_config_base(const std::optional<std::filesystem::path>& home);
// The running executable's path, when the system can tell it.
std::optional<std::filesystem::path> executable_path();
// Every variable of the process environment; a later duplicate replaces an
// earlier one. Entries without a name (Windows keeps "=C:" ones for its
// drives' current folders) are left out.
std::map<std::string, std::string> process_environment();
// A variable straight from the process environment, untrimmed.
std::optional<std::string> process_env(const char* name);

// The path that UTF-8 text names. On Windows std::filesystem::path(std::string)
// does not read UTF-8: build paths from texts through this, and texts from
// paths through path_text (text.h).
std::filesystem::path path_from_utf8(std::string_view text);

// The user's numeric id (getuid); 0 on Windows, which has none.
std::uint32_t current_user_id();
