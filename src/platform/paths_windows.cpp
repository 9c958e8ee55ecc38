// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on

#include "platform/paths.h"
#include "platform/win32.h"

namespace {

// An empty folder string counts as none. CoTaskMemFree runs whether or not the call succeeded,
// because the shell's buffer must be freed either way.
std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR folder = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder);
  std::optional<std::filesystem::path> path;
  if (SUCCEEDED(result) && folder != nullptr && folder[0] != L'\0') path = std::filesystem::path(folder);
  ::CoTaskMemFree(folder);
  return path;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const std::wstring wide_name = win32::to_wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // A result below the buffer size is the count of characters copied, without the terminator;
    // otherwise it is the size needed including the terminator, so the buffer grows to it and the
    // call repeats.
    if (n < value.size()) return win32::from_wide(std::wstring_view(value.data(), n));
    value.resize(n);
  }
}

std::optional<std::filesystem::path> home_folder() { return known_folder(FOLDERID_Profile); }

// The home folder argument goes unused here, because the roaming application data folder is asked
// for directly.
std::optional<std::filesystem::path> os_config_base(const std::optional<std::filesystem::path>&) {
  return known_folder(FOLDERID_RoamingAppData);
}

std::optional<std::filesystem::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return std::filesystem::path(std::wstring_view(buffer.data(), n));
    // GetModuleFileNameW truncates to the buffer and returns its full size when the path is
    // longer, so a full buffer is retried with double the room: 260, then 520, then 1040
    // characters.
    buffer.resize(buffer.size() * 2);
  }
}

std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    entry += text.size() + 1;
    const auto eq = text.find(L'=');
    // The block is a run of NUL-terminated "name=value" strings ending in an empty one; entries
    // with no '=' or with an empty name are skipped.
    if (eq == std::wstring_view::npos || eq == 0) continue;
    out.insert_or_assign(win32::from_wide(text.substr(0, eq)), win32::from_wide(text.substr(eq + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(win32::to_wide(text)); }

std::uint32_t current_user_id() { return 0; }
