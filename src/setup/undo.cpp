#include "setup/undo.h"

#include <algorithm>

#include "platform/command_runner.h"
#include "proto/json.h"
#include "proto/utf8.h"
#include "setup/claude_code.h"
#include "setup/codex.h"
#include "setup/hermes.h"
#include "setup/opencode.h"
#include "setup/setup.h"

namespace fs = std::filesystem;

namespace {

// A file's text for looking into; unreadable counts as empty.
std::string read_for_check(const fs::path& path) { return utf8_lossy(read_file_bytes(path).value_or("")); }

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

Result<> remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return io_error("remove", path, ec);
  return {};
}

// Puts one edited file back: from its oldest backup when that predates kiv,
// else removes it when kiv made it. A file without a backup that doesn't
// mention kiv may be the user's own, so it stays. `changed` tells whether
// anything on disk changed.
Result<> undo_edited(const AppEnv& env, const fs::path& file, std::string& log, bool& changed) {
  const std::string prefix = path_text(file.filename()) + ".kiv-backup-";
  std::vector<fs::path> backups = find_backups(file.parent_path(), prefix);
  if (!backups.empty() && !mentions_kiv(env.exe_path, read_for_check(backups.front()))) {
    std::error_code ec;
    fs::copy_file(backups.front(), file, fs::copy_options::overwrite_existing, ec);
    if (ec) return io_error("restore", file, ec);
    log += "Restored " + path_text(file) + " from " + path_text(backups.front()) + "\n";
    changed = true;
    return {};
  }
  if (!path_exists(file)) return {};
  if (backups.empty() && !mentions_kiv(env.exe_path, read_for_check(file))) {
    log += "Left " + path_text(file) +
           " as it is: it has no kiv backup and doesn't mention kiv, so it holds your own "
           "settings.\n";
    return {};
  }
  KIV_TRY(remove_file(file));
  log += "Removed " + path_text(file) + ", which kiv made\n";
  changed = true;
  return {};
}

}  // namespace

HarnessFiles harness_files(const AppEnv& env, Harness harness) {
  switch (harness) {
    case Harness::ClaudeCode:
      return {{claude_settings_path(env)}, {}};
    case Harness::Codex:
      return {{codex_config_path(env)}, {codex_profile_path(env)}};
    case Harness::OpenCode:
      return {{opencode_dir(env) / "opencode.json"}, {opencode_plugin_path(env)}};
    case Harness::Omp:
      return {{}, {omp_extension_path(env)}};
    case Harness::Hermes:
      return {{hermes_config_path(env)}, {}};
    case Harness::Other:
      break;
  }
  return {};
}

bool mentions_kiv(const fs::path& exe_path, std::string_view text) {
  if (text.find(PROVIDER_ID) != std::string_view::npos) return true;
  const std::string command = shell_quote(path_text(exe_path)) + " token";
  if (text.find(command) != std::string_view::npos) return true;
  // A JSON file holds the command escaped: a quoted path's quotes and a
  // Windows path's backslashes gain a backslash there.
  const std::string literal = proto::json::json_string_literal(command);
  const std::string_view escaped = std::string_view(literal).substr(1, literal.size() - 2);
  return escaped != command && text.find(escaped) != std::string_view::npos;
}

std::vector<fs::path> find_backups(const fs::path& folder, std::string_view prefix) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (path_text(it->path().filename()).starts_with(prefix)) found.push_back(folder / it->path().filename());
  }
  std::sort(found.begin(), found.end());
  return found;
}

Result<std::string> undo_setup(const AppEnv& env, Harness harness) {
  if (harness == Harness::Other) return std::string("Nothing to undo: `kiv setup other` writes nothing.\n");
  const std::string name(harness_display_name(harness));
  const HarnessFiles files = harness_files(env, harness);
  std::string log;
  bool changed = false;
  for (const fs::path& file : files.edited) KIV_TRY(undo_edited(env, file, log, changed));
  for (const fs::path& file : files.owned) {
    if (!path_exists(file)) continue;
    KIV_TRY(remove_file(file));
    log += "Removed " + path_text(file) + "\n";
    changed = true;
  }
  const fs::path skill_dir = skill_path(env, harness).parent_path();
  if (path_exists(skill_dir)) {
    std::error_code ec;
    fs::remove_all(skill_dir, ec);
    if (ec) return io_error("remove", skill_dir, ec);
    log += "Removed the Velmora skill (" + path_text(skill_dir) + ")\n";
    changed = true;
  }
  if (!changed) return log + "Nothing to undo: kiv hasn't set up " + name + ".\n";
  return log + "Restart " + name + " to go back to how it was. The backups are still there.\n";
}
