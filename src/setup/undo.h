// `kiv setup <tool> --undo`: puts a harness back as it was before setup
// touched it, and tells whether a harness is set up at all (for re-applying).
// Runs on the calling thread; reads the file system only, keeps no record.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_env.h"
#include "error.h"
#include "setup/harness.h"

// The files setup writes for one harness.
struct HarnessFiles {
  std::vector<std::filesystem::path> edited;  // the harness's own files, maybe with user settings
  std::vector<std::filesystem::path> owned;   // files that only setup writes
};

HarnessFiles harness_files(const AppEnv& env, Harness harness);

// True when the text holds the provider id or the key command of this program,
// as it is or escaped the way a JSON string holds it.
bool mentions_kiv(const std::filesystem::path& exe_path, std::string_view text);

// The entries of folder whose name starts with prefix, as full paths, in
// ascending byte order. A missing or unlistable folder gives none.
std::vector<std::filesystem::path> find_backups(const std::filesystem::path& folder, std::string_view prefix);

// The text to print, or the first failure (steps done before it stay done).
Result<std::string> undo_setup(const AppEnv& env, Harness harness);
