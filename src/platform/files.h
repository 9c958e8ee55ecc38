// Small file operations the program needs beyond std::filesystem: whole-file
// reads that leave no stray copies of a secret behind, atomic
// writes with the file mode set from the moment of creation, the OS random
// source and the host name. All functions are safe to call from any thread;
// they share no state.
//
// Windows has no permission bits. There a mode that admits only the owner
// (0600, 0700: the secrets file and the program's folders) stands for a
// protected access list that admits only this user, SYSTEM and the
// administrators, as the user's profile does, so a folder that lets others
// in (KIV_CONFIG_DIR=C:\kiv) passes nothing on; other modes are not used,
// and such a file gets the access its folder passes on. Every write there is
// flushed with FlushFileBuffers and every rename over an existing file is
// MoveFileExW with MOVEFILE_REPLACE_EXISTING.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

// "couldn't {verb} {path}: {system error text}", as AppError Failed: the one
// shape of every file error.
AppError io_error(std::string_view verb, const std::filesystem::path& path, std::error_code error);

// The file a path finally names: symlinks followed one by one (relative
// targets taken from the link's own folder), the last link's target kept even
// when it doesn't exist yet. The atomic writes replace that file, not the link.
std::filesystem::path follow_links(const std::filesystem::path& path);

// The whole file as bytes; none when it does not exist. Any other failure is
// io_error("read", path). Buffers used on the way are wiped, so the call fits
// files that hold secrets (the caller wipes the returned text).
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);
// The same, for a file that must hold UTF-8 text: other bytes are a read error
// (illegal byte sequence), and the bytes read are wiped.
Result<std::optional<std::string>> read_text_file_if_exists(const std::filesystem::path& path);

// Replaces `target` by a file holding `bytes` in one step, through `temp`:
// a stale temp is removed, temp is created exclusively with `mode` (never
// wider, whatever the umask), written, flushed to the disk, closed and renamed
// over target; then the folder is flushed. Errors: io_error("create", temp),
// io_error("write", temp) for the write, flush or close, io_error("write",
// target) for the rename. On failure target is untouched and temp is removed.
Result<void> replace_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temp,
                                     std::string_view bytes, mode_t mode = 0600);

// Whether this user may change the existing file at `path` (a symlink
// followed) in place: none when it may, or when nothing is there; else the
// error an in-place write would give (Permission denied, Read-only file
// system; on Windows access denied, for the read-only attribute or an ACL
// that denies writing). A rename over a file asks only for the folder's
// permission, so replacing writes ask this first. Root, whom the permission
// bits don't stop, is refused a file with no write bit at all, which its
// owner made read-only.
std::error_code write_access_error(const std::filesystem::path& path);

// Writes `bytes` as the whole new content of `path` in one step, so a full
// disk or a kill leaves the old file or the new one, never a part. A symlink
// at path stays a symlink: the file it points to is replaced, through a
// temporary file in that file's folder. An existing file keeps its mode; a new
// one gets `new_mode` exactly. An existing file that this user may not write
// (write_access_error) stays untouched. Every failure is io_error(verb, path).
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t new_mode = 0644,
                                   std::string_view verb = "write");

// Copies `source` (a symlink there followed) to the new file `copy`, keeping
// the source's mode. The copy is written and flushed under a temporary name and
// then linked in, so `copy` shows a whole copy or nothing, and whatever already
// sits at that name (a file, a symlink) is never followed or replaced: that
// gives std::errc::file_exists.
std::error_code copy_to_new_file(const std::filesystem::path& source, const std::filesystem::path& copy);

// Creates `folder` and its missing parents, each new one with mode 0700 (on
// Windows the private access list, inherited by what is made in it), so only
// this user can add or replace files in it. An existing folder is left as it
// is.
std::error_code create_private_directories(const std::filesystem::path& folder);

// The permission bits of a file (for example 0600), or none when it can't be
// read; always none on Windows.
std::optional<mode_t> file_mode(const std::filesystem::path& path);

// Sets a file's permission bits (chmod, links followed). On Windows nothing
// changes and it succeeds.
std::error_code set_file_mode(const std::filesystem::path& path, mode_t mode);

// Whether the existing file at `path` lets in users other than this one: a
// permission bit for the group or others, or on Windows an access list that
// admits anyone beside this user, SYSTEM and the administrators. None when
// that can't be read (as for a missing file).
std::optional<bool> file_admits_others(const std::filesystem::path& path);

// Makes the existing file at `path` this user's alone: mode 0600, or on
// Windows the protected access list of this user, SYSTEM and the administrators.
std::error_code make_file_private(const std::filesystem::path& path);

// Renames `from` to `to` in one step, replacing a file at `to` (rename(2);
// MoveFileExW with MOVEFILE_REPLACE_EXISTING on Windows, where a running
// executable can be renamed away but not replaced: move it aside first).
std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether `path` is a file this user may run (access X_OK; on Windows an
// existing file that is not a folder).
bool is_executable_file(const std::filesystem::path& path);

// Fills `out` from the OS random source. False only when the source fails.
[[nodiscard]] bool os_random_bytes(std::span<std::uint8_t> out);
// A 64-bit number from the OS random source (its bytes little-endian); 0
// when the source fails, which callers take as the low end of their range.
std::uint64_t os_random64();

// The computer's host name as the system gives it; none when the query fails.
// On Windows the physical DNS host name (ComputerNamePhysicalDnsHostname),
// faulty UTF-16 replaced by U+FFFD.
std::optional<std::string> host_name();
