/*
 * Finds which harnesses were set up by what their files hold and runs setup_harness with apply
 * again for each one. It goes in a fixed order, one harness per call, through a cursor the caller
 * keeps, and records each run's outcome instead of stopping on an error.
 */
#include "setup/reapply.h"

#include "platform/command_runner.h"
#include "proto/utf8.h"
#include "setup/undo.h"

namespace fs = std::filesystem;

namespace {

constexpr Harness kReapplied[] = {Harness::ClaudeCode, Harness::Codex, Harness::OpenCode, Harness::Omp,
                                  Harness::Hermes};

// Lossy decoding keeps invalid bytes from hiding a mention of kiv; an unreadable path, such as a
// directory, gives none.
std::optional<std::string> read_file(const fs::path& path) {
  std::optional<std::string> text = read_file_bytes(path);
  if (!text) return std::nullopt;
  return utf8_lossy(*text);
}

// A run counts as having written only when its log has a line starting with Wrote.
bool wrote_something(std::string_view text) {
  return text.starts_with("Wrote ") || text.find("\nWrote ") != std::string_view::npos;
}

}  // namespace

bool harness_is_set_up(const AppEnv& env, Harness harness) {
  const HarnessFiles files = harness_files(env, harness);
  for (const fs::path& file : files.edited) {
    if (auto text = read_file(file); text && mentions_kiv(env.exe_path, *text)) return true;
  }
  for (const fs::path& file : files.owned) {
    std::error_code ec;
    // symlink_status is used, so an owned path that is a dangling link still counts.
    if (fs::exists(fs::symlink_status(file, ec))) return true;
  }
  return false;
}

std::optional<ReapplyResult> next_setup_to_reapply(const AppEnv& env, const SetupContext& ctx, std::size_t& next) {
  while (next < std::size(kReapplied)) {
    // The cursor moves before setup runs, so a harness whose setup fails is reported once and the
    // next call goes on with the rest.
    Harness harness = kReapplied[next++];
    if (!harness_is_set_up(env, harness)) continue;
    Result<std::string> text = setup_harness(env, harness, ctx, true);
    ReapplyResult entry;
    entry.harness = harness;
    if (text) {
      entry.outcome = wrote_something(*text);
    } else {
      entry.outcome = std::move(text).error();
    }
    return entry;
  }
  return std::nullopt;
}

std::vector<ReapplyResult> reapply_setups(const AppEnv& env, const SetupContext& ctx) {
  std::vector<ReapplyResult> results;
  if (!ctx.plan_known) return results;
  std::size_t next = 0;
  while (auto entry = next_setup_to_reapply(env, ctx, next)) results.push_back(std::move(*entry));
  return results;
}
