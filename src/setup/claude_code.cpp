/*
 * Builds the settings that point the harness at the local proxy: a patch of apiKeyHelper,
 * skipWebFetchPreflight and twelve env members. claude_code_text either prints that patch with the
 * skill line and warnings, or with apply reads settings.json, merges the patch, puts $schema first
 * when it is missing, writes with a backup and installs the skill. claude_env_warnings reads the
 * environment snapshot, and its text ends both outputs.
 */
#include "setup/claude_code.h"

#include "config/addresses.h"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The keys that would win over apiKeyHelper, removed in this order.
constexpr std::string_view kOverridingKeys[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"};

// Every model slot gets the same MODEL_ID, and the token limits come from ctx, so the plan picks
// the window (131072 or 262144 in the tests); 3600000 ms is one hour.
json::object claude_env(const SetupContext& ctx) {
  const json::string model(MODEL_ID);
  json::object env;
  env["ANTHROPIC_BASE_URL"] = ctx.proxy_url;
  env["ANTHROPIC_MODEL"] = model;
  env["ANTHROPIC_DEFAULT_FABLE_MODEL"] = model;
  env["ANTHROPIC_DEFAULT_OPUS_MODEL"] = model;
  env["ANTHROPIC_DEFAULT_SONNET_MODEL"] = model;
  env["ANTHROPIC_DEFAULT_HAIKU_MODEL"] = model;
  env["CLAUDE_CODE_SUBAGENT_MODEL"] = model;
  env["CLAUDE_CODE_MAX_CONTEXT_TOKENS"] = std::to_string(ctx.context_window);
  env["CLAUDE_CODE_MAX_OUTPUT_TOKENS"] = std::to_string(max_output_tokens(ctx));
  env["CLAUDE_CODE_API_KEY_HELPER_TTL_MS"] = "3600000";
  env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  env["CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS"] = "1";
  return env;
}

}  // namespace

fs::path claude_settings_path(const AppEnv& env) { return claude_dir(env) / "settings.json"; }

json::object claude_settings_patch(const SetupContext& ctx) {
  json::object patch;
  patch["apiKeyHelper"] = key_command(ctx);
  patch["skipWebFetchPreflight"] = true;
  patch["env"] = claude_env(ctx);
  return patch;
}

std::string claude_env_warnings(const AppEnv& env, std::string_view proxy_url) {
  std::string out;
  std::string names;
  // Names join in kOverridingKeys order with " and ", so both set gives "ANTHROPIC_API_KEY and
  // ANTHROPIC_AUTH_TOKEN".
  for (std::string_view key : kOverridingKeys) {
    if (!env_var(env, key)) continue;
    if (!names.empty()) names += " and ";
    names += key;
  }
  if (!names.empty()) {
    out += "\nWarning: " + names +
           " is set in your shell and takes precedence over apiKeyHelper. Unset it before "
           "starting Claude Code.\n";
  }
  if (auto base = env_var(env, "ANTHROPIC_BASE_URL"); base && trim_base_url(*base) != proxy_url) {
    out += "\nWarning: ANTHROPIC_BASE_URL=" + std::string(*base) +
           " is set in the environment Claude Code starts in, and it wins over settings.json. "
           "Unset it, or start Claude Code from a shell without it.\n";
  }
  return out;
}

void merge_claude_settings(json::object& settings, const SetupContext& ctx, std::string& log) {
  json::object patch = claude_settings_patch(ctx);
  // operator[] keeps an existing member in its slot and appends a missing one, so a user's
  // apiKeyHelper stays put while skipWebFetchPreflight may go last.
  settings["apiKeyHelper"] = patch["apiKeyHelper"];
  settings["skipWebFetchPreflight"] = patch["skipWebFetchPreflight"];
  json::value& env_value = settings["env"];
  // A non-object env, such as a string, is replaced in its own slot.
  if (!env_value.is_object()) env_value = json::object();
  json::object& env = env_value.get_object();
  // erase moves the last member into the removed one's place, as the file
  // layout of earlier setups expects.
  for (std::string_view key : kOverridingKeys) {
    if (env.erase(key) > 0) log += "Removed env." + std::string(key) + ", which would override apiKeyHelper\n";
  }
  for (const auto& member : patch["env"].get_object()) env[member.key()] = member.value();
}

Result<std::string> claude_code_text(const AppEnv& env, const SetupContext& ctx, bool apply) {
  const fs::path path = claude_settings_path(env);
  if (!apply) {
    std::string out = "Merge into " + path_text(path) + ":\n\n";
    out += to_pretty_json(claude_settings_patch(ctx)) + "\n";
    out += skill_line(env, Harness::ClaudeCode);
    out +=
        "Run `kiv setup claude-code --apply` to write both. Claude Code runs `kiv token` at "
        "startup, every hour, and after a 401; it starts kiv's local proxy and prints the key "
        "for it.\n";
    out += claude_env_warnings(env, ctx.proxy_url);
    return out;
  }
  json::object settings = KIV_TRY(read_json_file(path));
  std::string log;
  merge_claude_settings(settings, ctx, log);
  // The object is rebuilt with $schema first and the other members moved after it in order, since
  // operator[] would append it last; a user's own $schema keeps its value and place.
  if (!settings.contains("$schema")) {
    json::object with_schema;
    with_schema.reserve(settings.size() + 1);
    with_schema["$schema"] = kClaudeSettingsSchema;
    for (auto& member : settings) with_schema[member.key()] = std::move(member.value());
    settings = std::move(with_schema);
  }
  KIV_TRY(write_with_backup(path, to_pretty_json(settings), setup_stamp(env), log));
  KIV_TRY(install_skill(env, Harness::ClaudeCode, log));
  log += "Restart Claude Code to use Velmora.\n";
  log += claude_env_warnings(env, ctx.proxy_url);
  return log;
}
