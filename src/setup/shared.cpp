/*
 * Builds one run's setup context and the helpers that the harness writers share. These cover
 * quoting the program path for the key command, capping output tokens, reading whole files, and
 * writing a file in one step after copying the old file to a stamped backup beside it.
 * write_with_backup calls keep_backup, which tries up to 100 backup names before giving up.
 * install_skill writes the skill text through the same path, with setup_stamp giving each backup's
 * name its seconds.
 */
#include "setup/shared.h"

#include <algorithm>
#include <chrono>

#include "platform/files.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace {

// Needs no quoting: ASCII letters, digits and the listed punctuation. Anything else, such as a
// space or a quote, sends the whole text into double quotes.
bool is_shell_safe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("%+,-./:=@\\_").find(c) != std::string_view::npos;
}

}  // namespace

SetupContext make_setup_context(std::string proxy_url, const fs::path& exe_path, std::optional<CredentialPlan> plan) {
  SetupContext ctx;
  ctx.proxy_url = std::move(proxy_url);
  ctx.kiv_bin = path_text(exe_path);
  // Only the Agent plan gets the larger window. Chat and an unknown plan (nullopt compares unequal
  // to Agent) get 131072.
  ctx.context_window = plan == CredentialPlan::Agent ? 262144 : 131072;
  ctx.plan_known = plan.has_value();
  return ctx;
}

std::string shell_quote(std::string_view text) {
  bool safe = true;
  for (char c : text) safe = safe && is_shell_safe(c);
  if (safe) return std::string(text);
  // Quotes wrap the text as it stands, so "/my tools/kiv" comes back as "\"/my tools/kiv\"".
  return "\"" + std::string(text) + "\"";
}

std::string key_command(const SetupContext& ctx) { return shell_quote(ctx.kiv_bin) + " token"; }

std::uint32_t max_output_tokens(const SetupContext& ctx) {
  // For example, 131072 / 4 = 32768 and 262144 / 4 = 65536 both cap to 32000, so only a window
  // below 128000 gives less.
  return std::min<std::uint32_t>(ctx.context_window / 4, 32000);
}

std::optional<std::string> read_file_bytes(const fs::path& path) {
  auto bytes = read_file_if_exists(path);
  // Both a failed read and a missing file collapse to none here.
  if (!bytes || !*bytes) return std::nullopt;
  return std::move(**bytes);
}

Result<fs::path> keep_backup(const fs::path& path, std::uint64_t stamp, BackupKind kind) {
  std::string base = path_text(path.filename()) + std::string(kBackupInfix) + std::to_string(stamp);
  if (kind == BackupKind::BeforeUndo) base += kUndoBackupSuffix;
  // A taken name (a backup from the same second, or anything planted there)
  // is never overwritten: the copy goes to the next free "-N" name, which
  // sorts after it and before the next second's.
  for (int n = 1; n <= 100; ++n) {
    fs::path backup = path.parent_path() / path_from_utf8(n == 1 ? base : base + "-" + std::to_string(n));
    std::error_code ec = copy_to_new_file(path, backup);
    if (!ec) return backup;
    // Any error other than a taken name stops at once. After 100 taken names the result is a
    // file_exists error.
    if (ec != std::errc::file_exists) return io_error("back up", path, ec);
  }
  return io_error("back up", path, std::make_error_code(std::errc::file_exists));
}

Result<> write_with_backup(const fs::path& path, std::string_view bytes, std::uint64_t stamp, std::string& log) {
  // An unchanged file is neither backed up nor rewritten, so a repeated apply leaves no new
  // backup.
  if (auto current = read_file_bytes(path); current && *current == bytes) return {};
  // A file the user can't write stays as it is, and no backup is made of it.
  if (std::error_code denied = write_access_error(path)) return io_error("write", path, denied);
  std::error_code ec;
  // The status follows symlinks, so a dangling link or a status error counts as absent and gets no
  // backup.
  if (fs::exists(fs::status(path, ec))) {
    fs::path backup = KIV_TRY(keep_backup(path, stamp));
    log += "Backed up " + path_text(path) + " to " + path_text(backup) + "\n";
  }
  // Parent folders are made only after the backup step, because a backup sits beside an existing
  // file and needs no new folder.
  if (fs::path parent = path.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return io_error("create", parent, ec);
  }
  KIV_TRY(write_file_atomically(path, bytes));
  log += "Wrote " + path_text(path) + "\n";
  return {};
}

fs::path skill_path(const AppEnv& env, Harness harness) {
  fs::path base;
  switch (harness) {
    case Harness::ClaudeCode:
      base = claude_dir(env);
      break;
    case Harness::Codex:
      base = env.home_dir / ".agents";
      break;
    case Harness::OpenCode:
      base = opencode_dir(env);
      break;
    case Harness::Omp:
      base = omp_agent_dir(env);
      break;
    case Harness::Hermes:
      base = hermes_home(env);
      break;
    case Harness::Other:
      break;
  }
  // Other leaves base empty, so the result is a relative path starting at "skills".
  return base / "skills" / path_from_utf8(PROVIDER_ID) / "SKILL.md";
}

Result<> install_skill(const AppEnv& env, Harness harness, std::string& log) {
  KIV_TRY(write_with_backup(skill_path(env, harness), SKILL_TEXT, setup_stamp(env), log));
  log += "Installed the Velmora skill, so the agent knows how kiv works.\n";
  return {};
}

std::string skill_line(const AppEnv& env, Harness harness) {
  return "Skill: " + path_text(skill_path(env, harness)) +
         " (written by --apply). The Velmora skill tells the agent how kiv works and how to fix "
         "it.\n\n";
}

std::uint64_t unix_now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock before 1970 gives a negative count, which is clamped to 0.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// With fixed_now set, every backup of the run gets that exact stamp in its name.
std::uint64_t setup_stamp(const AppEnv& env) { return env.fixed_now.value_or(unix_now_secs()); }
