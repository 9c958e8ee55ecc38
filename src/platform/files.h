// Small file operations the program needs beyond std::filesystem: whole-file
// reads that leave no stray copies of a secret behind, in-place and atomic
// writes with the file mode set from the moment of creation, the OS random
// source and the host name. All functions are safe to call from any thread;
// they share no state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/file_lock.h"

// The whole file as bytes; none when it does not exist. Any other failure is
// io_error("read", path). Buffers used on the way are wiped, so the call fits
// files that hold secrets (the caller wipes the returned text).
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);
// The same, for a file that must hold UTF-8 text: other bytes are a read error
// (illegal byte sequence), and the bytes read are wiped.
Result<std::optional<std::string>> read_text_file_if_exists(const std::filesystem::path& path);

// Writes bytes into path in place, creating it with `mode` or truncating it.
// A failure is io_error("write", path) and may leave the file partly written.
Result<void> write_file_in_place(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Replaces `target` by a file holding `bytes` in one step, through `temp`:
// a stale temp is removed, temp is created exclusively with `mode` (never
// wider, whatever the umask), written, flushed to the disk, closed and renamed
// over target; then the folder is flushed. Errors: io_error("create", temp),
// io_error("write", temp) for the write, flush or close, io_error("write",
// target) for the rename. On failure target is untouched; temp may remain.
Result<void> replace_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temp,
                                     std::string_view bytes, mode_t mode = 0600);

// Waits for an exclusive lock on a folder itself (no lock file is made), held
// while the FileLock lives. On a file system that can't lock a folder (NFS
// without local locks, some FUSE mounts) it gives an unheld FileLock instead.
// Errors: "couldn't open {folder}: ..." and "couldn't lock {folder}: ...".
Result<FileLock> lock_folder(const std::filesystem::path& folder);

// The permission bits of a file (for example 0600), or none when it can't be read.
std::optional<mode_t> file_mode(const std::filesystem::path& path);

// Fills `out` from the OS random source. False only when the source fails.
[[nodiscard]] bool os_random_bytes(std::span<std::uint8_t> out);

// The computer's host name as the system gives it; none when the query fails.
std::optional<std::string> host_name();
