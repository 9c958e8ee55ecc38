/*
 * Keeps the update schedule and the last-applied settings version in update.json in the
 * configuration folder, and acts on them. The schema lets the shared JSON reader map that file
 * onto State, while update_state_text writes it by hand in a fixed key order. Loading turns a
 * missing or unreadable file into the default State, so next_check 0 makes a check due at once.
 * maybe_start_auto_update and refresh_harness_settings_if_needed each load, decide, act and then
 * save. refresh_settings reapplies the setups and reports the results, but never touches the file.
 */
#include "update/auto_update.h"

#include <random>
#include <system_error>
#include <type_traits>

#include "keystore/file_store.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/spawn.h"
#include "proto/json.h"
#include "relay/credential_cache.h"
#include "setup/harness.h"
#include "setup/reapply.h"
#include "update/release.h"

namespace fs = std::filesystem;

// Both fields are defaulted, so a file missing either key still reads, with 0 or none in its
// place.
inline const proto::json::Schema<State>& json_schema(proto::json::Tag<State>) {
  using proto::json::defaulted_field;
  static const proto::json::Schema<State> schema{"State",
                                                 {defaulted_field("next_check", &State::next_check),
                                                  defaulted_field("settings_version", &State::settings_version)}};
  return schema;
}

namespace {

// The base gap between checks, in seconds (24 hours).
constexpr std::int64_t kCheckInterval = 86400;
// Up to 6 hours of random extra delay, so runs started at the same moment spread their checks.
constexpr std::uint32_t kCheckSpread = 21600;

fs::path state_path(const fs::path& dir) { return dir / "update.json"; }

std::uint32_t random_u32() {
  thread_local std::mt19937 generator{std::random_device{}()};
  static_assert(std::is_trivially_destructible_v<decltype(generator)>);  // see scripts/check-layers
  return static_cast<std::uint32_t>(generator());
}

}  // namespace

std::string update_state_text(const State& state) {
  proto::json::CompactWriter writer;
  writer.begin_object().key("next_check").number(state.next_check);
  if (state.settings_version) writer.key("settings_version").string(*state.settings_version);
  writer.end_object();
  return writer.take();
}

std::optional<State> parse_update_state(std::string_view text) {
  proto::json::ReadResult<State> read = proto::json::read_json<State>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

State load_update_state(const fs::path& dir) {
  Result<std::optional<std::string>> text = read_file_if_exists(state_path(dir));
  // A read error and a missing file are treated alike: both give the default State.
  if (!text || !*text) return State{};
  return parse_update_state(**text).value_or(State{});
}

Result<void> save_update_state(const fs::path& dir, const State& state) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return io_error("create", dir, error);
  const fs::path path = state_path(dir);
  return replace_file_atomically(path, json_temp_path(path), update_state_text(state), 0644);
}

void maybe_start_auto_update(const AppEnv& env) {
  // Only a value equal to "0" turns the check off. The tests show that " 0 " also does, while "00"
  // and "false" don't.
  if (env_var(env, "KIV_AUTO_UPDATE") == "0") return;
  const auto now = static_cast<std::int64_t>(now_secs(env));
  State state = load_update_state(env.config_dir);
  // The check is due when next_check is at or before now.
  if (state.next_check > now) return;
  // The schedule moves on before the update runs, so a failing update is
  // tried again only at the next due time.
  state.next_check = now + kCheckInterval + static_cast<std::int64_t>(random_u32() % kCheckSpread);
  // If the new schedule can't be stored, nothing is spawned, since every later run would find the
  // check due again.
  if (!save_update_state(env.config_dir, state)) return;
  (void)spawn_detached(env.exe_path, {"update", "--auto"});
}

void refresh_harness_settings_if_needed(const AppEnv& env) {
  State state = load_update_state(env.config_dir);
  // A missing settings_version never equals the running version, so a first run always refreshes.
  if (state.settings_version == kRunningVersion) return;
  // Without a stored credential nothing is written, so the next run tries again.
  const std::optional<CredentialPlan> plan = cached_credential_plan(env);
  if (!plan) return;
  (void)reapply_all_setups(env, plan);
  state.settings_version = std::string(kRunningVersion);
  (void)save_update_state(env.config_dir, state);
}

void refresh_settings(const AppEnv& env) {
  std::optional<CredentialPlan> plan = cached_credential_plan(env);
  // When no credential is cached, the plan comes from account_credential_plan instead.
  if (!plan) plan = account_credential_plan(env);
  for (const ReapplyResult& result : reapply_all_setups(env, plan)) {
    const std::string name(harness_update_name(result.harness));
    // A failed outcome goes to stderr. A true outcome means the settings changed and is reported
    // on stdout, and a false one prints nothing.
    if (!result.outcome) {
      write_stderr("kiv: couldn't update " + name + "'s settings: " + result.outcome.error().text() + "\n");
    } else if (*result.outcome) {
      write_stdout("Updated " + name + "'s settings for this version of kiv.\n");
    }
  }
}
