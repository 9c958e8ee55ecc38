/*
 * Builds the text `kiv setup` prints for one harness, and for harnesses kiv configures it also
 * drives the writing. setup_harness puts a plan note first when the plan is unknown, then appends
 * what harness_text returns. harness_text picks the per-harness function from the Harness value;
 * those functions write files only when apply is true. A written harness gets a closing undo line.
 * An error from the harness step is returned in place of the text.
 */
#include "setup/setup.h"

#include "setup/claude_code.h"
#include "setup/codex.h"
#include "setup/hermes.h"
#include "setup/opencode.h"

namespace {

// The number shown is whatever window the context already holds, so an unknown plan reports the
// window make_setup_context chose for it (131072 in the tests).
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
  // Reached only for a value outside the named enum cases; it falls back to the generic settings
  // table so the function always returns.
  return other_text(ctx, apply);
}

}  // namespace

Result<std::string> setup_harness(const AppEnv& env, Harness harness, const SetupContext& ctx, bool apply) {
  std::string out;
  // The note goes before any harness text, so the printed output starts with it.
  if (!ctx.plan_known) out += plan_note(ctx);
  out += KIV_TRY(harness_text(env, harness, ctx, apply));
  // Other never writes anything, and apply false writes nothing either, so only a real write gets
  // the undo hint.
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
