/*
 * Builds the managed provider block from the setup context and either prints it with instructions
 * or, with apply, edits config.yaml under the harness home. The apply path reads the file if
 * present and passes its text to edit_hermes_config. It refuses the two shapes that editor can't
 * edit, then writes with a backup and installs the skill. Each step's message goes into a log,
 * which is returned.
 */
#include "setup/hermes.h"

#include "platform/files.h"
#include "proto/json.h"
#include "setup/hermes_edit.h"

namespace fs = std::filesystem;

namespace {

// Both values pass through the JSON string-literal encoder, so they reach the block already quoted
// and escaped.
HermesBlockValues block_values(const SetupContext& ctx) {
  return {proto::json::json_string_literal(ctx.proxy_url + "/v1"), proto::json::json_string_literal(key_command(ctx)),
          ctx.context_window};
}

std::string model_hint() {
  return "Your default model stays as it is. To use Velmora, type `/model custom:" + std::string(PROVIDER_ID) + ":" +
         std::string(MODEL_ID) +
         "` in Hermes (add `--global` to make it the default), or run `hermes model` and pick "
         "Velmora.\n";
}

}  // namespace

fs::path hermes_config_path(const AppEnv& env) { return hermes_home(env) / "config.yaml"; }

std::string hermes_provider_block(const SetupContext& ctx, std::string_view indent, std::string_view unit,
                                  std::string_view eol) {
  return hermes_block(block_values(ctx), indent, unit, eol);
}

Result<std::string> hermes_text(const AppEnv& env, const SetupContext& ctx, bool apply) {
  const fs::path path = hermes_config_path(env);
  // Without apply nothing is read or written, and the printed block uses two blanks and "\n"
  // whatever the file holds.
  if (!apply) {
    std::string out = "Add under `providers:` in " + path_text(path) + ":\n\n";
    out += hermes_provider_block(ctx, "  ", "  ", "\n") + "\n";
    out +=
        "Hermes runs `kiv token` for its key (it needs a Hermes release from August 2026 or "
        "later, which supports `key_cmd`).\n\n";
    out += skill_line(env, Harness::Hermes);
    out += "Run `kiv setup hermes --apply` to write both.\n\n";
    out += model_hint();
    return out;
  }
  // A missing file becomes empty text, which yields a fresh `providers:` section.
  auto text = KIV_TRY(read_text_file_if_exists(path));
  HermesEdit edit = edit_hermes_config(text.value_or(""), block_values(ctx));
  // Refusals return before any write, so no backup is made and the file keeps its bytes.
  if (edit.outcome == HermesEdit::Outcome::OneLineProviders || edit.outcome == HermesEdit::Outcome::SequenceProviders) {
    const std::string_view how =
        edit.outcome == HermesEdit::Outcome::OneLineProviders ? "written on one line" : "written as a list";
    return AppError::misconfigured("`providers:` in " + path_text(path) + " is " + std::string(how) +
                                   ", so kiv won't edit it. Run `kiv setup hermes` without --apply and add the "
                                   "provider by hand");
  }
  std::string log;
  KIV_TRY(write_with_backup(path, edit.text, setup_stamp(env), log));
  // Only Added can reach here otherwise, since both refusals returned above.
  log += edit.outcome == HermesEdit::Outcome::Replaced ? "Replaced" : "Added";
  log += " the " + std::string(PROVIDER_ID) + " provider. Hermes runs `kiv token` for its key.\n";
  KIV_TRY(install_skill(env, Harness::Hermes, log));
  log += model_hint();
  return log;
}
