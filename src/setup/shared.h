// What every harness file of setup shares: the run's SetupContext, the key
// command, JSON settings files, writes with backups beside the file, and the
// Velmora skill. Below the harness files and the setup command, which use it;
// everything runs on the calling thread and takes no lock on the files.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_env.h"
#include "error.h"
#include "proto/credential.h"
#include "setup/folders.h"
#include "setup/harness.h"
#include "setup/ids.h"
#include "text.h"  // path_text

// The parameters of one run of setup.
struct SetupContext {
  std::string proxy_url;  // the local proxy's base address, no path
  std::string kiv_bin;    // the running executable's path as text
  std::uint32_t context_window = 131072;
  bool plan_known = false;  // false: the output starts with the plan note
};

// The context from explicit values; none for the plan when it couldn't be read.
SetupContext make_setup_context(std::string proxy_url, const std::filesystem::path& exe_path,
                                std::optional<CredentialPlan> plan);

// Leaves a text of safe characters as it is, else wraps it in double quotes.
std::string shell_quote(std::string_view text);
// `shell_quote` of the program path followed by " token".
std::string key_command(const SetupContext& ctx);
// The smaller of context_window / 4 and 32000.
std::uint32_t max_output_tokens(const SetupContext& ctx);

// A settings file as an ordered JSON object: missing or blank gives an empty
// object; anything but one plain object is the Misconfigured error.
Result<boost::json::object> read_json_file(const std::filesystem::path& path);

// The settings-file layout: two-blank indent, ": ", {} and [] for empties,
// non-ASCII as it is, shortest round-trip floats, one final line feed.
std::string to_pretty_json(const boost::json::value& value);

// A backup's name: the file's name, this, and the stamp.
inline constexpr std::string_view kBackupInfix = ".kiv-backup-";
// What follows the stamp in the name of a copy that undo keeps.
inline constexpr std::string_view kUndoBackupSuffix = "-undo";

// Who keeps a backup: a write of setup keeps the file as it was before, which
// undo may restore; undo keeps what it is about to replace or remove, which no
// restore takes, so a later undo still finds the user's own file.
enum class BackupKind : std::uint8_t { BeforeWrite, BeforeUndo };

// Copies path to a new backup beside it, "{name}.kiv-backup-{stamp}" (undo's:
// "...-{stamp}-undo"), or the same followed by "-{n}" when that name is taken,
// and gives the backup's path. An existing backup or anything else at the
// name is never overwritten.
Result<std::filesystem::path> keep_backup(const std::filesystem::path& path, std::uint64_t stamp,
                                          BackupKind kind = BackupKind::BeforeWrite);

// Writes bytes to path unless it already holds them, in one step (a symlink
// at path stays and its target is replaced; the mode is kept). An existing
// file is first copied to a new backup beside it. A file this user may not
// write is refused before anything is written ("couldn't write {path}:
// Permission denied"). Appends its lines to log.
Result<> write_with_backup(const std::filesystem::path& path, std::string_view bytes, std::uint64_t stamp,
                           std::string& log);

// Where the harness's SKILL.md goes: {base}/skills/velmora/SKILL.md. Not for Other.
std::filesystem::path skill_path(const AppEnv& env, Harness harness);
// Writes the skill file (with a backup when it changes) and appends the skill line.
Result<> install_skill(const AppEnv& env, Harness harness, std::string& log);
// "Skill: {path} (written by --apply). ..." as the print modes show it.
std::string skill_line(const AppEnv& env, Harness harness);

// The current Unix time in whole seconds (0 before 1970).
std::uint64_t unix_now_secs();
// The stamp of one run: fixed_now when set, else unix_now_secs.
std::uint64_t setup_stamp(const AppEnv& env);

// A whole file's bytes, or none when it is missing or can't be read.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

// The embedded texts that setup writes.
extern const std::string_view SKILL_TEXT;
