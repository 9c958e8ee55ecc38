/*
 * Carries out kiv update. update_steps downloads VERSION and stops when the release isn't newer;
 * otherwise it gets SHA256SUMS and its signature, verifies that before parsing, checks VERSION's
 * digest, then downloads and checks the executable and swaps it in with a temporary file and two
 * renames. run_update reports the outcome and runs the new executable with "update --refresh";
 * automatic runs print nothing and drop errors. The rest removes the moved-aside copy and hands
 * over to the updated proxy.
 */
#include "update/update_command.h"

#include <system_error>

#include "config/config.h"
#include "platform/captured_run.h"
#include "platform/command_runner.h"
#include "platform/console.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "proto/utf8.h"
#include "service/service.h"
#include "text.h"
#include "update/release.h"

namespace fs = std::filesystem;

namespace {

// The executable's file name as text ("kiv" when it has none).
std::string exe_name(const fs::path& exe) {
  return exe.has_filename() ? path_text(exe.filename()) : std::string("kiv");
}

// Bytes that aren't UTF-8 become an empty text, which parse_version rejects, so they end in the
// "isn't a version number" error.
std::string trimmed_version_text(std::string_view bytes) {
  return is_valid_utf8(bytes) ? std::string(trim_white_space(bytes)) : std::string();
}

// The steps from the client to the replaced executable; any error ends them.
Result<UpdateOutcome> update_steps(const AppEnv& env) {
  // The configuration's value isn't used, but an unreadable one ends the update before any
  // download.
  const std::string folder = release_folder_url(env);
  (void)KIV_TRY(load_config(env.config_dir));
  ReleaseClient client = KIV_TRY(release_client(env));
  const ReleaseKey key = KIV_TRY(release_public_key());

  const std::string version_bytes = KIV_TRY(download_release_file(client, folder + "/VERSION", kSmallReleaseFileLimit));
  const std::string version_text = trimmed_version_text(version_bytes);
  const std::optional<ReleaseVersion> version = parse_version(version_text);
  if (!version) return AppError::update_failed("the release's VERSION isn't a version number");
  // Up to date ends here, before the list, the signature or the executable is downloaded.
  if (!is_newer_release(*version)) return UpdateOutcome{UpToDate{}};

  const std::string sums = KIV_TRY(download_release_file(client, folder + "/SHA256SUMS", kSmallReleaseFileLimit));
  const std::string signature =
      KIV_TRY(download_release_file(client, folder + "/SHA256SUMS.sig", kSmallReleaseFileLimit));
  // The signature covers the list's raw bytes, and only a verified list is parsed.
  KIV_TRY(verify_release_signature(key, sums, signature));
  const std::vector<SumsEntry> entries = KIV_TRY(parse_sha256sums(sums));
  // The raw VERSION bytes are checked, not the trimmed text, so the digest is of exactly what was
  // downloaded.
  KIV_TRY(check_listed_digest(entries, "VERSION", version_bytes));

  const std::string name(release_file_name());
  const std::string executable = KIV_TRY(download_release_file(client, folder + "/" + name, kExecutableLimit));
  // The executable is checked against the signed list before it touches the installed file.
  KIV_TRY(check_listed_digest(entries, name, executable));
  KIV_TRY(replace_running_executable(env.exe_path, executable));
  return UpdateOutcome{Updated{std::string(kRunningVersion), version_text}};
}

}  // namespace

UpdateOutcome update_to_latest_release(const AppEnv& env) {
  Result<UpdateOutcome> outcome = update_steps(env);
  // The error becomes the outcome's AppError alternative.
  if (!outcome) return std::move(outcome).error();
  return std::move(*outcome);
}

Result<void> run_update(const AppEnv& env, bool auto_) {
  // The daily check's own run ends at once when automatic updates are off.
  if (auto_ && env_var(env, "KIV_AUTO_UPDATE") == "0") return {};
  UpdateOutcome outcome = update_to_latest_release(env);
  // An automatic run drops any failure; a manual one returns it.
  if (auto* error = std::get_if<AppError>(&outcome)) {
    if (auto_) return {};
    return std::move(*error);
  }
  if (std::holds_alternative<UpToDate>(outcome)) {
    if (!auto_) write_stdout("kiv " + std::string(kRunningVersion) + " is the latest release.\n");
    return {};
  }
  const Updated& updated = std::get<Updated>(outcome);
  // The refresh child runs in both modes; only a manual run prints its output.
  const std::optional<ChildOutput> child = run_refresh_child(env.exe_path);
  if (auto_) return {};
  write_stdout("Updated kiv from " + updated.old_version + " to " + updated.new_version + ".\n");
  if (child) {
    write_stdout(utf8_lossy(child->out));
    write_stderr(utf8_lossy(child->err));
  }
  return {};
}

Result<void> replace_running_executable(const fs::path& exe, std::string_view bytes) {
  return replace_running_executable_with(exe, bytes, [](const fs::path& from, const fs::path& to) {
    // Windows lets a running executable be renamed away but not replaced:
    // the first rename moves it aside, the second puts the new file in.
    return rename_replacing(from, to);
  });
}

// The temporary file sits in the executable's own folder, so both renames stay in one folder: for
// /usr/local/bin/kiv and process 4242 they use /usr/local/bin/.kiv.update-4242 and
// /usr/local/bin/kiv.old.
Result<void> replace_running_executable_with(const fs::path& exe, std::string_view bytes, const RenameFile& rename) {
  const fs::path folder = exe.parent_path();
  // A bare name such as "kiv" has an empty parent path, so there is no folder to write in.
  if (folder.empty()) return AppError::update_failed("can't tell which folder " + path_text(exe) + " is in");
  const std::string name = exe_name(exe);
  const fs::path temp = folder / path_from_utf8("." + name + ".update-" + std::to_string(current_process_id()));
  std::error_code ignored;

  // The new file gets the running executable's permission bits, so it can run.
  const mode_t mode = file_mode(exe).value_or(0755);
  if (const std::error_code error = write_file_synced(temp, bytes, mode)) {
    fs::remove(temp, ignored);
    return AppError::update_failed("couldn't write to " + path_text(folder) + " (" + system_error_text(error) +
                                   "). Reinstall kiv somewhere you can write to, or run `kiv update` with "
                                   "permission to change it");
  }
  const fs::path old = folder / path_from_utf8(name + ".old");
  // A copy left over in kiv.old is removed first, so the running executable can be moved there.
  fs::remove(old, ignored);
  if (const std::error_code error = rename(exe, old)) {
    fs::remove(temp, ignored);
    return io_error("move aside", exe, error);
  }
  // If the new file can't take the executable's place, the temporary file is removed and the
  // original moved back.
  if (const std::error_code error = rename(temp, exe)) {
    fs::remove(temp, ignored);
    // Put the running executable back, so the user's path still has a kiv.
    (void)rename(old, exe);
    return io_error("replace", exe, error);
  }
  return {};
}

std::optional<ChildOutput> run_refresh_child(const fs::path& exe) {
  std::optional<CapturedRun> run = run_captured(exe, {"update", "--refresh"});
  if (!run) return std::nullopt;
  return ChildOutput{std::move(run->out), std::move(run->err)};
}

// Removes the kiv.old left by a replacement; a path without folder or file name is skipped.
void remove_old_executable(const fs::path& exe) {
  if (!exe.has_parent_path() || !exe.has_filename()) return;
  std::error_code ignored;
  fs::remove(exe.parent_path() / path_from_utf8(exe_name(exe) + ".old"), ignored);
}

Result<void> start_updated_proxy(const fs::path& exe) {
  if (const std::error_code error = spawn_detached(exe, {"proxy"})) {
    return AppError::failed("couldn't start the updated kiv: " + system_error_text(error));
  }
  return {};
}

Result<void> hand_over_to_updated_proxy(const AppEnv& env, bool in_login_service) {
  // Only on Linux inside the login service is a service restart asked for; when that request isn't
  // made or doesn't succeed, a detached "kiv proxy" is started instead.
  if (env.os_kind == OsKind::Linux && in_login_service && request_login_service_restart(env)) return {};
  return start_updated_proxy(env.exe_path);
}
