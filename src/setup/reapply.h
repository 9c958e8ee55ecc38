// Setting every configured harness up again after the program changed
// version. A harness counts as set up by what its files hold, not by a record.
// Runs on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "config/app_env.h"
#include "error.h"
#include "setup/harness.h"
#include "setup/setup.h"

struct ReapplyResult {
  Harness harness = Harness::ClaudeCode;
  // true when the run wrote at least one file; the error of setup_harness otherwise.
  Result<bool> outcome = false;
};

// One entry per harness that counted as set up, in harness order. An unknown
// plan (none) gives an empty list, so no harness falls back to the small window.
std::vector<ReapplyResult> reapply_all_setups(const AppEnv& env, std::optional<CredentialPlan> plan);

// The same with a context already built.
std::vector<ReapplyResult> reapply_setups(const AppEnv& env, const SetupContext& ctx);

// The entry for the next set-up harness at or after `next` (which it advances),
// or none when the five harnesses are done.
std::optional<ReapplyResult> next_setup_to_reapply(const AppEnv& env, const SetupContext& ctx, std::size_t& next);

// Whether the harness's files show that setup ran for it.
bool harness_is_set_up(const AppEnv& env, Harness harness);
