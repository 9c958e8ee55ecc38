#include "relay/account_page.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/command_runner.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "proto/utf8.h"
#include "relay/token_lock.h"

namespace {

std::string web_app_address(const Config& config) {
  return config.app_url ? *config.app_url : web_app_url_for_relay(config.relay_url);
}

// A missing or unreadable marker counts as another day.
bool marker_says_today(const std::filesystem::path& marker, const std::string& today) {
  auto content = read_file_if_exists(marker);
  return content && *content && trim_white_space(**content) == today;
}

// The command that opens a page: on Windows the command interpreter's `start`
// (its empty argument is the window title), elsewhere the desktop's opener
// with the address as its one argument.
struct BrowserCommand {
  std::string program;
  std::vector<std::string> args;
};

BrowserCommand browser_command(OsKind os, const std::string& page) {
  if (kBuildOs == BuildOs::Windows) return {"cmd", {"/c", "start", "", page}};
  return {os == OsKind::MacOs ? "open" : "xdg-open", {page}};
}

// The opener's full path from the PATH of the run context; none when absent.
std::optional<std::filesystem::path> find_in_path(const AppEnv& env, const std::string& program) {
  auto path = env_var(env, "PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::filesystem::path candidate = path_from_utf8(dir) / path_from_utf8(program);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::string account_page_url(const Config& config) { return web_app_address(config) + "/#account"; }

void open_account_page_once(const AppEnv& env, const Config& config) {
  auto switch_value = env_var(env, "KIV_OPEN_BROWSER");
  if (switch_value && *switch_value == "0") return;
  std::string page = account_page_url(config);
  // Only an address that passes this check is ever handed to the opener.
  if (!is_openable_url(page)) return;
  auto lock = lock_token_file(env.config_dir);
  if (!lock) return;
  std::string today = std::to_string(now_secs(env) / 86400);
  auto marker = env.config_dir / kWebAppOpenedFile;
  if (marker_says_today(marker, today)) return;
  // The marker goes first, so a browser that fails to start isn't retried today.
  if (!write_file_atomically(marker, today)) return;
  // The address is one argument of the opener, never text for a shell.
  const BrowserCommand command = browser_command(env.os_kind, page);
  if (env.command_recorder) {
    (void)run_command(env.command_recorder, command.program, command.args);
  } else if (kBuildOs == BuildOs::Windows) {
    // No console window; a detached thread waits for the interpreter to end.
    (void)spawn_without_window(path_from_utf8(command.program), command.args);
  } else if (auto opener = find_in_path(env, command.program)) {
    (void)spawn_detached(*opener, command.args);
  }
}

void open_account_page_if_removed(const AppEnv& env, const AppError& error) {
  if (error.kind != ErrorKind::DeviceRemoved) return;
  auto config = load_config(env.config_dir);
  if (!config || !*config) return;
  open_account_page_once(env, **config);
}

void web_app_error_line() {
  auto env = load_app_env();
  if (!env) return;
  auto config = load_config(env->config_dir);
  if (!config || !*config) return;
  write_stderr("kiv: Velmora web app: " + web_app_address(**config) + "/\n");
}
