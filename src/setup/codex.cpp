/*
 * Writes two files for the second harness: a model provider block merged into config.toml and a
 * separate profile file named after PROVIDER_ID. The dry run prints both texts with the skill
 * line; with apply the config is edited through edit_codex_config, any refusal becomes a
 * misconfigured error, and then the config, the profile and the skill are written in that order.
 */
#include "setup/codex.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "proto/json.h"
#include "setup/codex_edit.h"

namespace fs = std::filesystem;

fs::path codex_config_path(const AppEnv& env) { return codex_dir(env) / "config.toml"; }

fs::path codex_profile_path(const AppEnv& env) {
  return codex_dir(env) / path_from_utf8(std::string(PROVIDER_ID) + ".config.toml");
}

// The base URL is the proxy URL plus "/v1"; the token command is refreshed every 3600000 ms (one
// hour) and may take 30000 ms.
std::string codex_provider_block(const SetupContext& ctx) {
  std::string out;
  out += "[model_providers." + std::string(PROVIDER_ID) + "]\n";
  out += "name = \"Velmora\"\n";
  out += "base_url = " + proto::json::json_string_literal(ctx.proxy_url + "/v1") + "\n";
  out += "wire_api = \"responses\"\n";
  out += "\n";
  out += "[model_providers." + std::string(PROVIDER_ID) + ".auth]\n";
  out += "command = " + proto::json::json_string_literal(ctx.kiv_bin) + "\n";
  out += "args = [\"token\"]\n";
  out += "timeout_ms = 30000\n";
  out += "refresh_interval_ms = 3600000\n";
  return out;
}

std::string codex_profile_text(const SetupContext& ctx) {
  std::string out;
  out += "model = \"" + std::string(MODEL_ID) + "\"\n";
  out += "model_provider = \"" + std::string(PROVIDER_ID) + "\"\n";
  out += "model_context_window = " + std::to_string(ctx.context_window) + "\n";
  out += "model_reasoning_summary = \"none\"\n";
  out += "web_search = \"disabled\"\n";
  out += "\n";
  out += "[analytics]\n";
  out += "enabled = false\n";
  return out;
}

Result<std::string> codex_text(const AppEnv& env, const SetupContext& ctx, bool apply) {
  const fs::path config = codex_config_path(env);
  const fs::path profile = codex_profile_path(env);
  if (!apply) {
    std::string out = "Add to " + path_text(config) + ":\n\n";
    out += codex_provider_block(ctx) + "\n";
    out += "Write " + path_text(profile) + ":\n\n";
    out += codex_profile_text(ctx) + "\n";
    out += skill_line(env, Harness::Codex);
    out +=
        "Run `kiv setup codex --apply` to write all three, then start Codex with `codex "
        "--profile velmora`.\n";
    return out;
  }
  // A missing config reads as empty text, so the edit just appends the provider block.
  auto text = KIV_TRY(read_text_file_if_exists(config));
  CodexEdit edit = edit_codex_config(text.value_or(""), codex_provider_block(ctx));
  switch (edit.outcome) {
    case CodexEdit::Outcome::Edited:
      break;
    case CodexEdit::Outcome::InvalidToml:
      return AppError::misconfigured(path_text(config) + " isn't valid TOML, so kiv won't rewrite it: " + edit.detail);
    case CodexEdit::Outcome::ProvidersNotTable:
      return AppError::misconfigured("model_providers in " + path_text(config) + " isn't a table");
    case CodexEdit::Outcome::Unsafe:
      return AppError::misconfigured("kiv couldn't edit " + path_text(config) +
                                     " without changing other settings, so it left it as it was. "
                                     "Run `kiv setup codex` without --apply and add the provider "
                                     "by hand");
  }
  std::string log;
  // These removal lines come before the backup and write lines that write_with_backup adds.
  if (edit.removed_profile_table) log += "Removed the old [profiles.velmora] table\n";
  if (edit.removed_profile_selection) {
    log += "Removed `profile = \"velmora\"`, which Codex no longer supports\n";
  }
  // One stamp for both writes gives the backups from one run the same suffix.
  const std::uint64_t stamp = setup_stamp(env);
  KIV_TRY(write_with_backup(config, edit.text, stamp, log));
  KIV_TRY(write_with_backup(profile, codex_profile_text(ctx), stamp, log));
  KIV_TRY(install_skill(env, Harness::Codex, log));
  log += "Start Codex with `codex --profile velmora` to use Velmora.\n";
  return log;
}
