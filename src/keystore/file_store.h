// The secrets file (KIV_KEYSTORE=file): one JSON object of secret names to
// secret texts, written with sorted keys, mode 0600, through an exclusive
// temporary file that is renamed over the old one, so readers always see a
// whole file. A secrets.json that is a symbolic link stays one: the file it
// names is replaced (its temporary file beside it) and, with the last
// secret, removed. Every buffer that held a secret is wiped before it is freed.
// A change (set, delete) holds the file's change lock (lock_for_changes: its
// folder on Linux and macOS, secrets.json.lock beside it on Windows) from its
// read to its replace, so changes by two processes at once are never lost,
// where the file system can lock (elsewhere changes go on unlocked); reads
// take no lock. Windows's lock file goes when the secrets file does. The
// file and the folders made for it are this user's alone (modes 0600 and
// 0700; on Windows access lists that admit only this user, SYSTEM and the
// administrators), and a file found open to others is made so when it is
// next read, with a line on standard error. Safe from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "secret.h"

// Secret names to values, in byte order of the names.
using SecretMap = std::map<std::string, Secret, std::less<>>;

// The map in the file; empty when the file does not exist. Errors:
// "couldn't read {path}: ..." and KeychainFailed "{path} is not valid JSON".
Result<SecretMap> file_store_load(const std::filesystem::path& path);
// Writes the map over the file in one step (creating its folder; warning on
// standard error when this creates the file). A failure leaves the old file.
Result<void> file_store_save(const std::filesystem::path& path, const SecretMap& secrets);

// The file's text: "{", each entry on its own line after two blanks, "}" with
// no final line feed. The caller wipes it.
std::string secrets_file_text(const SecretMap& secrets);

// The path with its extension replaced by "json.tmp" (secrets.json ->
// secrets.json.tmp); a name without one, or a dot-file, gets ".json.tmp" added.
std::filesystem::path json_temp_path(const std::filesystem::path& path);

// The three key-store operations on the file side.
Result<std::optional<Secret>> file_store_get(const std::filesystem::path& path, std::string_view name);
Result<void> file_store_set(const std::filesystem::path& path, std::string_view name, std::string_view value);
Result<void> file_store_delete(const std::filesystem::path& path, std::string_view name);
