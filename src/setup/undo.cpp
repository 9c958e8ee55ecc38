#include "setup/undo.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <functional>
#include <optional>
#include <utility>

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

// Whether a file setup owns holds what setup writes there: the TypeScript
// files' program constant, or the Codex profile's provider.
bool holds_kiv_file(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    if (line.starts_with("const DEFAULT_KIV_BIN = ")) return true;
    if (trim_white_space(line) == "model_provider = \"" + std::string(PROVIDER_ID) + "\"") return true;
  }
  return false;
}

// Whether a SKILL.md is kiv's: this version's text, or another version's
// (they all open with the same front matter).
bool holds_kiv_skill(std::string_view text) {
  const std::size_t end = SKILL_TEXT.find("\n---\n");
  return text == SKILL_TEXT || (end != std::string_view::npos && text.starts_with(SKILL_TEXT.substr(0, end + 5)));
}

// The stamp and the number of a name that setup's writes give their backups,
// "{prefix}{stamp}" or "{prefix}{stamp}-{n}"; none for any other name (undo's
// own copies, names of the user's).
std::optional<std::pair<std::string_view, unsigned long>> write_backup_order(std::string_view name,
                                                                             std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  const std::size_t dash = rest.find('-');
  const std::string_view stamp = rest.substr(0, dash);
  const std::string_view number = dash == std::string_view::npos ? std::string_view("1") : rest.substr(dash + 1);
  auto digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 20 && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(stamp) || !digits(number) || number.size() > 9) return std::nullopt;
  return std::pair(stamp, std::stoul(std::string(number)));
}

std::vector<fs::path> backups_of(const fs::path& file) {
  return find_backups(file.parent_path(), path_text(file.filename()) + std::string(kBackupInfix));
}

// The backups a restore may take, oldest first: the copies setup's writes
// kept of the file just before they changed it.
std::vector<fs::path> restorable_backups(const fs::path& file) {
  const std::string prefix = path_text(file.filename()) + std::string(kBackupInfix);
  std::vector<std::pair<std::pair<std::string, unsigned long>, fs::path>> found;
  for (const fs::path& backup : backups_of(file)) {
    const std::string name = path_text(backup.filename());
    if (auto order = write_backup_order(name, prefix)) {
      found.push_back({{std::string(order->first), order->second}, backup});
    }
  }
  // By stamp as a number, then by the number a second copy in one second got.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    const auto& [stamp_a, n_a] = a.first;
    const auto& [stamp_b, n_b] = b.first;
    if (stamp_a.size() != stamp_b.size()) return stamp_a.size() < stamp_b.size();
    if (stamp_a != stamp_b) return stamp_a < stamp_b;
    return n_a < n_b;
  });
  std::vector<fs::path> out;
  for (auto& entry : found) out.push_back(std::move(entry.second));
  return out;
}

// What undo puts back: the newest backup that doesn't hold kiv's settings,
// which is the file as the user had it before the applies since the last
// undo (backups newer than it hold kiv's own earlier files).
std::optional<fs::path> backup_to_restore(const fs::path& file, const std::function<bool(std::string_view)>& kivs) {
  const std::vector<fs::path> backups = restorable_backups(file);
  for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
    if (!kivs(read_for_check(*it))) return *it;
  }
  return std::nullopt;
}

// Keeps a file that undo is about to overwrite or remove as a copy of its
// own, unless one of its backups already holds the same bytes.
Result<> keep_before_change(const AppEnv& env, const fs::path& file, std::string& log) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(file, ec))) return {};  // a dangling link or a folder holds no content
  const std::optional<std::string> current = read_file_bytes(file);
  for (const fs::path& backup : backups_of(file)) {
    if (current && read_file_bytes(backup) == current) return {};
  }
  const fs::path backup = KIV_TRY(keep_backup(file, setup_stamp(env), BackupKind::BeforeUndo));
  log += "Backed up " + path_text(file) + " to " + path_text(backup) + "\n";
  return {};
}

// Puts the backup's bytes back in place of file (in one step, with the
// backup's mode for a file that is gone).
Result<> restore_from(const fs::path& file, const fs::path& backup) {
  const std::optional<std::string> bytes = read_file_bytes(backup);
  if (!bytes) return io_error("restore", file, std::make_error_code(std::errc::io_error));
  return write_file_atomically(file, *bytes, file_mode(backup).value_or(0644), "restore");
}

// The files undo looks at, and how each one's removal is told.
enum class Role : std::uint8_t { Edited, Owned, Skill };

struct UndoneFile {
  fs::path path;
  Role role;
  std::function<bool(std::string_view)> kivs;  // the text holds what kiv writes there
};

// Puts one file back as the user had it before setup wrote it: from the
// newest backup that isn't kiv's, else removes it when it holds kiv's
// settings. A file that holds none of them is the user's, so it stays as it
// is. Whatever is overwritten or removed is kept as undo's copy first. Gives
// whether anything of kiv's was there to undo.
Result<bool> undo_file(const AppEnv& env, const UndoneFile& file, std::string& log) {
  const bool exists = path_exists(file.path);
  const std::optional<std::string> current = exists ? read_file_bytes(file.path) : std::nullopt;
  const std::optional<fs::path> source = backup_to_restore(file.path, file.kivs);
  const bool restored_already = source && current && read_file_bytes(*source) == current;
  if (exists && !restored_already && !file.kivs(utf8_lossy(current.value_or("")))) {
    log += "Left " + path_text(file.path) + " as it is: none of kiv's settings are in it, so it holds your own.\n";
    return false;
  }
  if (source) {
    if (!restored_already) {
      if (std::error_code denied = write_access_error(file.path)) return io_error("restore", file.path, denied);
      if (exists) KIV_TRY(keep_before_change(env, file.path, log));
      KIV_TRY(restore_from(file.path, *source));
    }
    log += "Restored " + path_text(file.path) + " from " + path_text(*source) + "\n";
    return true;
  }
  if (!exists) return false;
  if (file.role != Role::Skill || current != std::optional<std::string>(SKILL_TEXT)) {
    KIV_TRY(keep_before_change(env, file.path, log));
  }
  KIV_TRY(remove_file(file.path));
  switch (file.role) {
    case Role::Edited:
      log += "Removed " + path_text(file.path) + ", which kiv made\n";
      break;
    case Role::Owned:
      log += "Removed " + path_text(file.path) + "\n";
      break;
    case Role::Skill:
      break;  // told with the folder
  }
  return true;
}

// The skill file as any other file, then its folder when nothing else is
// left in it: files the user put there and the skill's backups stay.
Result<bool> undo_skill(const AppEnv& env, Harness harness, std::string& log) {
  const fs::path file = skill_path(env, harness);
  const fs::path folder = file.parent_path();
  const bool had_file = path_exists(file);
  std::string file_log;
  const bool undone = KIV_TRY(undo_file(env, {file, Role::Skill, holds_kiv_skill}, file_log));
  log += file_log;
  if (path_exists(file)) return undone;  // restored or left
  bool removed_folder = false;
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(folder, ec)) && fs::is_empty(folder, ec)) {
    if (!fs::remove(folder, ec) && ec) return io_error("remove", folder, ec);
    removed_folder = true;
  }
  if ((had_file && undone) || removed_folder) {
    log += "Removed the Velmora skill (" + path_text(removed_folder ? folder : file) + ")\n";
    return true;
  }
  return undone;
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
  for (const fs::path& file : files.edited) {
    auto kivs = [&](std::string_view text) { return holds_kiv_settings(env.exe_path, harness, text); };
    changed = KIV_TRY(undo_file(env, {file, Role::Edited, kivs}, log)) || changed;
  }
  for (const fs::path& file : files.owned) {
    changed = KIV_TRY(undo_file(env, {file, Role::Owned, holds_kiv_file}, log)) || changed;
  }
  changed = KIV_TRY(undo_skill(env, harness, log)) || changed;
  if (!changed) return log + "Nothing to undo: kiv hasn't set up " + name + ".\n";
  return log + "Restart " + name + " to go back to how it was. The backups are still there.\n";
}
