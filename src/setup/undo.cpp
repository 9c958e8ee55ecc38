#include "setup/undo.h"

#include <algorithm>
#include <boost/json/parse.hpp>

#include "platform/command_runner.h"
#include "platform/files.h"
#include "proto/json.h"
#include "proto/utf8.h"
#include "setup/claude_code.h"
#include "setup/codex.h"
#include "setup/codex_edit.h"
#include "setup/hermes.h"
#include "setup/hermes_edit.h"
#include "setup/opencode.h"

namespace fs = std::filesystem;
namespace json = boost::json;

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

// The key command as the text holds it, plain or escaped as a JSON string.
bool mentions_key_command(const fs::path& exe_path, std::string_view text) {
  const std::string command = shell_quote(path_text(exe_path)) + " token";
  if (text.find(command) != std::string_view::npos) return true;
  // A JSON file holds the command escaped: a quoted path's quotes and a
  // Windows path's backslashes gain a backslash there.
  const std::string literal = proto::json::json_string_literal(command);
  const std::string_view escaped = std::string_view(literal).substr(1, literal.size() - 2);
  return escaped != command && text.find(escaped) != std::string_view::npos;
}

// Whether a harness file's text holds the settings setup writes into it (the
// provider entry, the model or the key command), not merely a word "velmora"
// in a comment: only such a file is one that kiv made or changed.
bool holds_kiv_settings(const fs::path& exe_path, Harness harness, std::string_view text) {
  switch (harness) {
    case Harness::ClaudeCode:
      return mentions_key_command(exe_path, text);
    case Harness::Codex:
      return codex_has_velmora_provider(text);
    case Harness::OpenCode: {
      std::error_code ec;
      const json::value parsed = json::parse(text, ec);
      const json::object* settings = ec ? nullptr : parsed.if_object();
      const json::value* model = settings ? settings->if_contains("model") : nullptr;
      return model && model->is_string() && std::string_view(model->get_string()).starts_with(PROVIDER_ID);
    }
    case Harness::Hermes:
      for (std::string_view line : split_lines(text)) {
        if (trim_white_space(line) == HERMES_BLOCK_START) return true;
      }
      return false;
    case Harness::Omp:
    case Harness::Other:
      break;
  }
  return mentions_kiv(exe_path, text);
}

// Keeps a file that undo is about to overwrite or remove as a backup of its
// own, unless one of its backups already holds the same bytes.
Result<> keep_before_change(const AppEnv& env, const fs::path& file, const std::vector<fs::path>& backups,
                            std::string& log) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(file, ec))) return {};  // a dangling link or a folder holds no content
  const std::optional<std::string> current = read_file_bytes(file);
  for (const fs::path& backup : backups) {
    if (current && read_file_bytes(backup) == current) return {};
  }
  const fs::path backup = KIV_TRY(keep_backup(file, setup_stamp(env)));
  log += "Backed up " + path_text(file) + " to " + path_text(backup) + "\n";
  return {};
}

std::vector<fs::path> backups_of(const fs::path& file) {
  return find_backups(file.parent_path(), path_text(file.filename()) + ".kiv-backup-");
}

// Puts the oldest backup's bytes back in place of file (in one step, with
// the backup's mode for a file that is gone).
Result<> restore_from(const fs::path& file, const fs::path& backup) {
  const std::optional<std::string> bytes = read_file_bytes(backup);
  if (!bytes) return io_error("restore", file, std::make_error_code(std::errc::io_error));
  if (read_file_bytes(file) == bytes) return {};
  return write_file_atomically(file, *bytes, file_mode(backup).value_or(0644), "restore");
}

// Puts one edited file back: from its oldest backup when that predates kiv,
// else removes it when kiv made it. A file without a backup that holds none
// of kiv's settings is the user's own, so it stays. Whatever is overwritten or
// removed is kept as a backup first. `changed` tells whether anything on disk
// changed.
Result<> undo_edited(const AppEnv& env, Harness harness, const fs::path& file, std::string& log, bool& changed) {
  const std::vector<fs::path> backups = backups_of(file);
  if (!backups.empty() && !holds_kiv_settings(env.exe_path, harness, read_for_check(backups.front()))) {
    if (path_exists(file)) KIV_TRY(keep_before_change(env, file, backups, log));
    KIV_TRY(restore_from(file, backups.front()));
    log += "Restored " + path_text(file) + " from " + path_text(backups.front()) + "\n";
    changed = true;
    return {};
  }
  if (!path_exists(file)) return {};
  if (backups.empty() && !holds_kiv_settings(env.exe_path, harness, read_for_check(file))) {
    log += "Left " + path_text(file) +
           " as it is: it has no kiv backup and none of kiv's settings, so it holds your own "
           "settings.\n";
    return {};
  }
  KIV_TRY(keep_before_change(env, file, backups, log));
  KIV_TRY(remove_file(file));
  log += "Removed " + path_text(file) + ", which kiv made\n";
  changed = true;
  return {};
}

// Removes the skill file and then its folder when nothing else is left in it:
// files the user put there and the skill's own backups stay. An edited skill
// file is kept as a backup first.
Result<> undo_skill(const AppEnv& env, Harness harness, std::string& log, bool& changed) {
  const fs::path file = skill_path(env, harness);
  const fs::path folder = file.parent_path();
  bool removed_file = false;
  if (path_exists(file)) {
    if (read_file_bytes(file) != std::optional<std::string>(SKILL_TEXT)) {
      KIV_TRY(keep_before_change(env, file, backups_of(file), log));
    }
    KIV_TRY(remove_file(file));
    removed_file = true;
  }
  bool removed_folder = false;
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(folder, ec)) && fs::is_empty(folder, ec)) {
    if (!fs::remove(folder, ec) && ec) return io_error("remove", folder, ec);
    removed_folder = true;
  }
  if (removed_file || removed_folder) {
    log += "Removed the Velmora skill (" + path_text(removed_folder ? folder : file) + ")\n";
    changed = true;
  }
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
  return text.find(PROVIDER_ID) != std::string_view::npos || mentions_key_command(exe_path, text);
}

std::vector<fs::path> find_backups(const fs::path& folder, std::string_view prefix) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Only regular files count: a symlink planted at a backup's name is never read or restored.
    std::error_code kind_error;
    if (!it->is_regular_file(kind_error) || it->is_symlink(kind_error)) continue;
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
  for (const fs::path& file : files.edited) KIV_TRY(undo_edited(env, harness, file, log, changed));
  for (const fs::path& file : files.owned) {
    if (!path_exists(file)) continue;
    KIV_TRY(keep_before_change(env, file, backups_of(file), log));
    KIV_TRY(remove_file(file));
    log += "Removed " + path_text(file) + "\n";
    changed = true;
  }
  KIV_TRY(undo_skill(env, harness, log, changed));
  if (!changed) return log + "Nothing to undo: kiv hasn't set up " + name + ".\n";
  return log + "Restart " + name + " to go back to how it was. The backups are still there.\n";
}
