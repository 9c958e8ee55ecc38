#include "setup/setup.h"

#include <chrono>

#include "platform/command_runner.h"
#include "platform/files.h"
#include "proto/utf8.h"
#include "setup/claude_code.h"
#include "setup/codex.h"
#include "setup/hermes.h"
#include "setup/opencode.h"

namespace fs = std::filesystem;

namespace {

bool is_shell_safe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("%+,-./:=@\\_").find(c) != std::string_view::npos;
}

std::string plan_note(const SetupContext& ctx) {
  return "Note: couldn't read your plan, so the context window is set to " + std::to_string(ctx.context_window) +
         " tokens. On the Agent plan, run this again after `kiv pair` to get 262144.\n\n";
}

Result<std::string> harness_text(const AppEnv& env, Harness harness, const SetupContext& ctx, bool apply) {
  switch (harness) {
    case Harness::ClaudeCode:
      return claude_code_text(env, ctx, apply);
    case Harness::Codex:
      return codex_text(env, ctx, apply);
    case Harness::OpenCode:
      return opencode_text(env, ctx, apply);
    case Harness::Omp:
      return omp_text(env, ctx, apply);
    case Harness::Hermes:
      return hermes_text(env, ctx, apply);
    case Harness::Other:
      return other_text(ctx, apply);
  }
  return other_text(ctx, apply);
}

}  // namespace

SetupContext make_setup_context(std::string proxy_url, const fs::path& exe_path, std::optional<CredentialPlan> plan) {
  SetupContext ctx;
  ctx.proxy_url = std::move(proxy_url);
  ctx.kiv_bin = path_text(exe_path);
  ctx.context_window = plan == CredentialPlan::Agent ? 262144 : 131072;
  ctx.plan_known = plan.has_value();
  return ctx;
}

Result<std::string> setup_harness(const AppEnv& env, Harness harness, const SetupContext& ctx, bool apply) {
  std::string out;
  if (!ctx.plan_known) out += plan_note(ctx);
  out += KIV_TRY(harness_text(env, harness, ctx, apply));
  if (apply && harness != Harness::Other) {
    out += "To undo this later: kiv setup ";
    out += harness_value(harness);
    out += " --undo\n";
  }
  return out;
}

std::string other_text(const SetupContext& ctx, bool apply) {
  std::string out;
  if (apply) out += "kiv doesn't write config for this harness, so nothing was changed.\n\n";
  out += "Settings for your harness:\n\n";
  out += "OpenAI base URL     " + ctx.proxy_url + "/v1      (Chat Completions and Responses)\n";
  out += "Anthropic base URL  " + ctx.proxy_url + "         (Messages)\n";
  out += "Model               " + std::string(MODEL_ID) + "\n";
  out += "Context window      " + std::to_string(ctx.context_window) + " tokens\n";
  out += "Max output          " + std::to_string(max_output_tokens(ctx)) + " tokens\n";
  out += "API key command     " + key_command(ctx) + "\n\n";
  out +=
      "If it can only take a fixed key, paste what `kiv token` prints, and run `kiv token` once "
      "after\n";
  out += "each login so the proxy is running.\n";
  out += "That key only works on this computer, through kiv.\n";
  return out;
}

std::string shell_quote(std::string_view text) {
  bool safe = true;
  for (char c : text) safe = safe && is_shell_safe(c);
  if (safe) return std::string(text);
  return "\"" + std::string(text) + "\"";
}

std::string key_command(const SetupContext& ctx) { return shell_quote(ctx.kiv_bin) + " token"; }

std::uint32_t max_output_tokens(const SetupContext& ctx) {
  return std::min<std::uint32_t>(ctx.context_window / 4, 32000);
}

fs::path dir_from_env_or_home(const AppEnv& env, std::string_view variable,
                              std::initializer_list<std::string_view> parts) {
  if (auto value = env_var(env, variable)) return fs::path(std::string(*value));
  fs::path dir = env.home_dir;
  for (std::string_view part : parts) dir /= std::string(part);
  return dir;
}

std::optional<std::string> read_file_bytes(const fs::path& path) {
  auto bytes = read_file_if_exists(path);
  if (!bytes || !*bytes) return std::nullopt;
  return std::move(**bytes);
}

Result<fs::path> keep_backup(const fs::path& path, std::uint64_t stamp) {
  const std::string base = path_text(path.filename()) + ".kiv-backup-" + std::to_string(stamp);
  // A taken name (a backup from the same second, or anything planted there)
  // is never overwritten: the copy goes to the next free "-N" name, which
  // sorts after it and before the next second's.
  for (int n = 1; n <= 100; ++n) {
    fs::path backup = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    std::error_code ec = copy_to_new_file(path, backup);
    if (!ec) return backup;
    if (ec != std::errc::file_exists) return io_error("back up", path, ec);
  }
  return io_error("back up", path, std::make_error_code(std::errc::file_exists));
}

Result<> write_with_backup(const fs::path& path, std::string_view bytes, std::uint64_t stamp, std::string& log) {
  if (auto current = read_file_bytes(path); current && *current == bytes) return {};
  std::error_code ec;
  if (fs::exists(fs::status(path, ec))) {
    fs::path backup = KIV_TRY(keep_backup(path, stamp));
    log += "Backed up " + path_text(path) + " to " + path_text(backup) + "\n";
  }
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
  return base / "skills" / std::string(PROVIDER_ID) / "SKILL.md";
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
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::uint64_t setup_stamp(const AppEnv& env) { return env.fixed_now.value_or(unix_now_secs()); }
