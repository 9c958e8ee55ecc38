// The daily automatic update check and the once-per-version settings refresh,
// with their state file update.json in the configuration folder:
//   {"next_check":N} or {"next_check":N,"settings_version":"V"}
// compact, keys in that order. Reading is tolerant: both keys may be missing,
// settings_version may be null, other keys are ignored, and the array form
// [N,"V"] reads the same; anything unreadable counts as the default state.
//
// No lock guards update.json: `kiv token` runs and the proxy's update watcher
// may read and save it at once; every save replaces the file in one step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config/app_env.h"
#include "error.h"

struct State {
  std::int64_t next_check = 0;                  // Unix seconds at or after which the next check is due
  std::optional<std::string> settings_version;  // the version whose harness settings were last applied
  bool operator==(const State&) const = default;
};

std::string update_state_text(const State& state);
// None when the text isn't a valid State.
std::optional<State> parse_update_state(std::string_view text);

// The State in `dir`'s update.json; the default State when there is none or it can't be read.
State load_update_state(const std::filesystem::path& dir);
// Creates `dir` when needed and replaces update.json atomically.
Result<void> save_update_state(const std::filesystem::path& dir, const State& state);

// When the check is due (and KIV_AUTO_UPDATE isn't "0"): moves next_check
// 24 to 30 hours ahead, saves it, then starts `{exe} update --auto` detached.
// Never waits for the update and never fails.
void maybe_start_auto_update(const AppEnv& env);

// Once per program version, and only once a credential is stored: sets every
// harness that was set up before up again, then records the version. Silent;
// never fails.
void refresh_harness_settings_if_needed(const AppEnv& env);

// `kiv update --refresh`: sets the harnesses up again and prints per harness
// what changed or failed. Leaves update.json alone.
void refresh_settings(const AppEnv& env);
