/*
 * Finds the user's folders, the executable path and the environment on Linux and macOS from
 * environment variables, the password database and the system's record of the running image. Paths
 * are built from the bytes as they stand.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/paths.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

extern char** environ;

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home_folder() {
  if (auto home = process_env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  // sysconf may report no limit as -1; 16384 bytes are used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A failed lookup, no entry for the user, or an empty home folder each give none.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> os_config_base(const std::optional<std::filesystem::path>& home) {
  if (auto xdg = process_env("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    std::filesystem::path p(*xdg);
    if (p.is_absolute()) return p;
  }
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::optional<std::filesystem::path> executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // The first call, with no buffer, only stores the size needed, the null included.
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  std::error_code ec;
  // Resolves links and relative parts; c_str ends at the null the size counted.
  auto p = std::filesystem::canonical(buffer.c_str(), ec);
  if (ec) return std::nullopt;
  return p;
#else
  std::error_code ec;
  // Reads the /proc link to the running image; where that can't be read, the result is none.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
#endif
}

std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    // Entries without '=' or with an empty name are skipped; the first '=' splits, so A=b=c gives
    // A with value b=c.
    if (eq == std::string_view::npos || eq == 0) continue;
    out.insert_or_assign(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return out;
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(text); }

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::getuid()); }
