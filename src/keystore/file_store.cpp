#include "keystore/file_store.h"

#include <atomic>
#include <system_error>

#include "platform/console.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/os.h"
#include "proto/json.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

// Wipes a text that held secrets when the scope ends, on every path.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { wipe_string(text); }
};

Result<SecretMap> parse_secrets(const fs::path& path, std::string_view text) {
  SecretMap secrets;
  auto read = proto::json::read_text_map(text, [&](std::string&& key, std::string&& value) {
    Secret secret = Secret::adopt(value);
    // Assigning over an earlier value wipes it, so a later duplicate wins cleanly.
    secrets.insert_or_assign(std::move(key), std::move(secret));
  });
  if (!read) return AppError::keychain_failed(path_text(path) + " is not valid JSON");
  return secrets;
}

// A secrets file that other users may read is narrowed to 0600 (on Windows
// to the private access list) at its next use, and the user is told (once:
// after that it is private). When that can't be done (another owner), it is
// said once per process.
void make_private(const fs::path& path) {
  const std::optional<bool> admits_others = file_admits_others(path);
  if (!admits_others || !*admits_others) return;
  if (!make_file_private(path)) {
    const std::string line =
        "kiv: " + path_text(path) + " could be read by other users; " + std::string(kPrivateFileMade) + "\n";
    write_stderr(line);
    return;
  }
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) {
    const std::string line = "kiv: " + path_text(path) + " can be read by other users, and kiv couldn't " +
                             std::string(kPrivateFileNotMade) + "\n";
    write_stderr(line);
  }
}

}  // namespace

// The extension (after the last full stop, unless that is the name's first
// character) becomes "json.tmp", as path::replace_extension does it, with no
// text conversion of the name.
fs::path json_temp_path(const fs::path& path) {
  fs::path temp = path;
  return temp.replace_extension("json.tmp");
}

std::string secrets_file_text(const SecretMap& secrets) {
  if (secrets.empty()) return "{}";
  // Room for the worst case of escaping up front, so the text never moves
  // and leaves an unwiped copy behind.
  std::size_t room = 2;
  for (const auto& [name, value] : secrets) room += 6 * (name.size() + value.size()) + 12;
  std::string text;
  text.reserve(room);
  text += '{';
  bool first = true;
  for (const auto& [name, value] : secrets) {
    text += first ? "\n  " : ",\n  ";
    first = false;
    proto::json::append_json_string(text, name);
    text += ": ";
    proto::json::append_json_string(text, value.view());
  }
  text += "\n}";
  return text;
}

Result<SecretMap> file_store_load(const fs::path& path) {
  auto read = KIV_TRY(read_text_file_if_exists(path));
  if (!read) return SecretMap();
  WipeOnExit wipe{*read};
  make_private(path);
  return parse_secrets(path, *read);
}

Result<void> file_store_save(const fs::path& path, const SecretMap& secrets) {
  if (!path.has_filename()) return AppError::failed("bad secrets path " + path_text(path));
  fs::path folder = path.parent_path();
  if (std::error_code ec = create_private_directories(folder)) return io_error("create", folder, ec);
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec))) {
    write_stderr("warning: KIV_KEYSTORE=file: the device key is stored unencrypted in " + path_text(path) +
                 " (mode 0600)\n");
  }
  std::string text = secrets_file_text(secrets);
  WipeOnExit wipe{text};
  // A secrets.json that is a link (kept on another volume, say) stays one:
  // the file it names is replaced, through a temporary file beside it.
  const fs::path target = follow_links(path);
  return replace_file_atomically(target, json_temp_path(target), text, 0600);
}

Result<std::optional<Secret>> file_store_get(const fs::path& path, std::string_view name) {
  SecretMap secrets = KIV_TRY(file_store_load(path));
  auto it = secrets.find(name);
  if (it == secrets.end()) return std::optional<Secret>();
  return std::optional<Secret>(std::move(it->second));
}

// Holds the change lock of the secrets file across a read-change-replace, so
// two processes changing different secrets at once don't lose one of the
// changes. Readers need no lock: the replace is atomic.
static Result<FileLock> lock_for_change(const fs::path& path, bool create_folder) {
  fs::path folder = path.parent_path();
  std::error_code ec;
  if (create_folder) {
    if ((ec = create_private_directories(folder))) return io_error("create", folder, ec);
  }
  if (!folder.empty() && !fs::is_directory(folder, ec)) return FileLock();  // nothing there to change
  return lock_for_changes(path);
}

Result<void> file_store_set(const fs::path& path, std::string_view name, std::string_view value) {
  FileLock lock = KIV_TRY(lock_for_change(path, true));
  SecretMap secrets = KIV_TRY(file_store_load(path));
  secrets.insert_or_assign(std::string(name), Secret(value));
  return file_store_save(path, secrets);
}

Result<void> file_store_delete(const fs::path& path, std::string_view name) {
  FileLock lock = KIV_TRY(lock_for_change(path, false));
  SecretMap secrets = KIV_TRY(file_store_load(path));
  auto it = secrets.find(name);
  std::error_code ec;
  if (it == secrets.end()) {
    // With no secrets file, the lock file (made by this very call) goes too.
    if (!fs::exists(path, ec) && !ec) (void)remove_change_lock(path, lock);
    return {};
  }
  secrets.erase(it);
  if (!secrets.empty()) return file_store_save(path, secrets);
  // The last secret takes the file it was in with it; a link to that file stays.
  const fs::path target = follow_links(path);
  if (!fs::remove(target, ec) && ec) return io_error("remove", target, ec);
  // The lock file goes with the secrets file (one that can't be removed stays and harms nothing).
  (void)remove_change_lock(path, lock);
  return {};
}
