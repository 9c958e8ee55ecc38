/*
 * Sets up the OpenCode and OMP harnesses. Without apply, each entry point only returns text
 * describing what it would write. With apply, it writes the TypeScript plug-in or extension from a
 * template whose three constant lines are rewritten for this install. For OpenCode it then sets
 * the model in opencode.json, then installs the skill, and returns the accumulated log. The
 * plug-in is written first, so a later failure leaves it in place.
 */
#include "setup/opencode.h"

#include "platform/paths.h"
#include "proto/json.h"
#include "proto/utf8.h"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Matched only at the very start of a line, so an indented copy of a constant is left as it is.
constexpr std::string_view kBaseUrlPrefix = "const DEFAULT_BASE_URL = ";
constexpr std::string_view kKivBinPrefix = "const DEFAULT_KIV_BIN = ";
constexpr std::string_view kContextPrefix = "const CONTEXT_WINDOW = ";

std::string opencode_model() { return std::string(PROVIDER_ID) + "/" + std::string(MODEL_ID); }

// Everything after a matched prefix is replaced, so a trailing comment goes, and the semicolon is
// kept only if the trimmed line ended with one. For example, "const CONTEXT_WINDOW = 1 // old"
// becomes "const CONTEXT_WINDOW = 262144". A line ending in ";" followed by spaces keeps the ";"
// and loses the spaces.
std::string rewrite_template_line(std::string_view line, std::string_view url_literal, std::string_view bin_literal,
                                  std::uint32_t window) {
  std::string_view trimmed = trim_white_space(line);
  std::string_view suffix = !trimmed.empty() && trimmed.back() == ';' ? ";" : "";
  auto rewritten = [&](std::string_view prefix, std::string_view value) {
    return std::string(prefix) + std::string(value) + std::string(suffix);
  };
  if (line.starts_with(kBaseUrlPrefix)) return rewritten(kBaseUrlPrefix, url_literal);
  if (line.starts_with(kKivBinPrefix)) return rewritten(kKivBinPrefix, bin_literal);
  if (line.starts_with(kContextPrefix)) return rewritten(kContextPrefix, std::to_string(window));
  return std::string(line);
}

// opencode.json gains the model (and the schema when it was empty).
Result<> set_opencode_model(const AppEnv& env, std::uint64_t stamp, std::string& log) {
  const fs::path settings_path = opencode_dir(env) / "opencode.json";
  const fs::path jsonc_path = opencode_dir(env) / "opencode.jsonc";
  std::error_code ec;
  // The step is skipped only when opencode.json is absent and opencode.jsonc exists; if both
  // exist, opencode.json is the one edited.
  if (!fs::exists(settings_path, ec) && fs::exists(jsonc_path, ec)) {
    log += "Left " + path_text(jsonc_path) + " alone (kiv doesn't rewrite JSONC). Add \"model\": \"" +
           opencode_model() + "\" to it, or pick the model with /models.\n";
    return {};
  }
  json::object settings = KIV_TRY(read_json_file(settings_path));
  // read_json_file gives an empty object for a missing or blank file, so the schema goes only into
  // a new or {} settings file. Existing members stay, and only model is set.
  if (settings.empty()) settings["$schema"] = kOpenCodeSchema;
  settings["model"] = opencode_model();
  return write_with_backup(settings_path, to_pretty_json(settings), stamp, log);
}

}  // namespace

fs::path opencode_plugin_path(const AppEnv& env) {
  return opencode_dir(env) / "plugins" / path_from_utf8(std::string(PROVIDER_ID) + ".ts");
}

fs::path omp_extension_path(const AppEnv& env) {
  return omp_agent_dir(env) / "extensions" / path_from_utf8(std::string(PROVIDER_ID) + ".ts");
}

// Splits on LF and drops one CR before it, so CRLF input comes out with LF ends, and every line
// gets a '\n', a last line without one included. Values go through the JSON string literal, so
// each backslash in a Windows path is doubled.
std::string rewrite_template_constants(std::string_view template_text, const SetupContext& ctx) {
  const std::string url_literal = proto::json::json_string_literal(ctx.proxy_url);
  const std::string bin_literal = proto::json::json_string_literal(ctx.kiv_bin);
  std::string out;
  out.reserve(template_text.size() + 64);
  while (!template_text.empty()) {
    std::size_t lf = template_text.find('\n');
    std::string_view line = template_text.substr(0, lf);
    template_text.remove_prefix(lf == std::string_view::npos ? template_text.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += rewrite_template_line(line, url_literal, bin_literal, ctx.context_window);
    out += '\n';
  }
  return out;
}

Result<std::string> opencode_text(const AppEnv& env, const SetupContext& ctx, bool apply) {
  const fs::path plugin = opencode_plugin_path(env);
  // The preview shows only the model member, not the schema that apply may add, and touches no
  // file.
  if (!apply) {
    json::object settings;
    settings["model"] = opencode_model();
    std::string out = "Plugin: " + path_text(plugin) +
                      " (written by --apply; OpenCode loads every file in plugins/)\nIt runs `" + ctx.kiv_bin +
                      " token` to start kiv's local proxy, and talks to it at " + ctx.proxy_url + "/v1.\n\n";
    out += "Set in " + path_text(opencode_dir(env) / "opencode.json") + ":\n\n";
    out += to_pretty_json(settings) + "\n";
    out += skill_line(env, Harness::OpenCode);
    out += "Run `kiv setup opencode --apply` to write all three, then restart OpenCode.\n";
    return out;
  }
  // One stamp for the whole run, so every backup it makes carries the same suffix.
  const std::uint64_t stamp = setup_stamp(env);
  std::string log;
  KIV_TRY(write_with_backup(plugin, rewrite_template_constants(OPENCODE_PLUGIN_TEMPLATE, ctx), stamp, log));
  KIV_TRY(set_opencode_model(env, stamp, log));
  KIV_TRY(install_skill(env, Harness::OpenCode, log));
  log += "Restart OpenCode to use Velmora.\n";
  return log;
}

// OMP has no settings file to edit: apply writes only the extension and the skill, and the model
// is named for the user to pick.
Result<std::string> omp_text(const AppEnv& env, const SetupContext& ctx, bool apply) {
  const std::string pick = std::string(PROVIDER_ID) + "/" + std::string(MODEL_ID);
  if (!apply) {
    std::string out = "Extension: " + path_text(omp_extension_path(env)) + " (written by --apply)\nIt registers the " +
                      std::string(PROVIDER_ID) + " provider at kiv's local proxy, " + ctx.proxy_url +
                      "/v1, with the key command `" + ctx.kiv_bin + " token`.\n\n";
    out += skill_line(env, Harness::Omp);
    out += "Run `kiv setup omp --apply` to write both, restart OMP, and pick " + pick +
           " with /model (or start `omp --model " + pick + "`).\n";
    return out;
  }
  std::string log;
  KIV_TRY(write_with_backup(omp_extension_path(env), rewrite_template_constants(OMP_EXTENSION_TEMPLATE, ctx),
                            setup_stamp(env), log));
  KIV_TRY(install_skill(env, Harness::Omp, log));
  log += "Restart OMP and pick " + pick + " with /model, or start `omp --model " + pick + "`.\n";
  return log;
}
