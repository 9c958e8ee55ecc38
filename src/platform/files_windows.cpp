// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include "platform/files.h"
#include "platform/files_steps.h"
#include "platform/win32.h"
#include "secret.h"

namespace {

using win32::Handle;
using win32::last_error;

// Other programs may still read, write, rename or delete the file while this handle is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A missing parent folder, which gives "path not found", counts as missing just as a missing file
// does.
bool is_missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

bool is_folder(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // WriteFile takes a DWORD length, so each call is capped at 1 GiB. A 3 GiB buffer takes three
    // calls, and a short write advances the view only by what was written.
    const DWORD chunk = bytes.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(bytes.size());
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// A mode that admits only the owner stands for the private access list.
bool is_private_mode(mode_t mode) { return (mode & 077) == 0; }

}  // namespace

std::optional<TempWriteFailure> write_through_temp(const std::filesystem::path& target,
                                                   const std::filesystem::path& temp, std::string_view bytes,
                                                   mode_t mode) {
  using Stage = TempWriteFailure::Stage;
  // Made with its access list, so the file is never open to others, not even
  // for a moment; the rename keeps it.
  std::optional<win32::PrivateAccess> access;
  // Only owner-only modes such as 0600 get the private access list. Any other mode, such as 0644,
  // creates the file with default security, and beyond this check the mode is ignored.
  if (is_private_mode(mode)) {
    access.emplace(false);
    if (access->error()) return TempWriteFailure{Stage::Create, access->error()};
  }
  // Share mode 0 keeps others from opening the file while it is written, and CREATE_NEW fails if
  // the temporary name exists.
  Handle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, access ? access->attributes() : nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return TempWriteFailure{Stage::Create, last_error()};
  auto fail = [&](Stage stage) {
    TempWriteFailure failure{stage, last_error()};
    // The handle is closed before DeleteFileW, which could not delete a file still held open with
    // share mode 0.
    file.reset();
    ::DeleteFileW(temp.c_str());
    return failure;
  };
  if (!write_all(file.get(), bytes) || !::FlushFileBuffers(file.get())) return fail(Stage::Write);
  // release hands ownership to CloseHandle so the Handle won't close it again. A close failure
  // counts as a Write failure.
  if (!::CloseHandle(file.release())) return fail(Stage::Write);
  // WRITE_THROUGH makes the move return only once it is flushed, which takes the place of the
  // POSIX folder sync.
  if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(Stage::Rename);
  }
  return std::nullopt;
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  Handle file(
      ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    if (is_missing(error)) return std::optional<std::string>();
    // CreateFileW can't open a folder this way, so a folder is recognised only after the failure
    // and reported as is_a_directory, as on POSIX.
    if (is_folder(path)) return io_error("read", path, std::make_error_code(std::errc::is_a_directory));
    return io_error("read", path, win32::error_of(error));
  }
  LARGE_INTEGER size{};
  std::string text;
  // If the size query fails or gives 0, no reserve is made, and the reading below still works.
  if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0)
    text.reserve(static_cast<std::size_t>(size.QuadPart) + 1);
  char chunk[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), chunk, sizeof chunk, &n, nullptr)) {
      const std::error_code error = last_error();
      SecureZeroMemory(chunk, sizeof chunk);
      wipe_string(text);
      return io_error("read", path, error);
    }
    if (n == 0) break;
    // Growth goes through grow_wiping before append, for the same reason as on POSIX: append must
    // not reallocate and leave an unwiped copy.
    if (text.size() + n > text.capacity()) grow_wiping(text, 2 * (text.size() + n));
    text.append(chunk, n);
  }
  SecureZeroMemory(chunk, sizeof chunk);
  return std::optional<std::string>(std::move(text));
}

std::error_code write_access_error(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // A missing path or a folder gives no error, and the write itself reports what it meets.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
  // Windows refuses to open a read-only file for writing, administrators
  // included; wine lets its root user through, so the attribute is read here.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return win32::error_of(ERROR_ACCESS_DENIED);
  // An ACL that denies writing: what opening for an in-place write meets
  // (the content is not touched). Another program holding the file open is
  // not a matter of access; the write itself reports what it meets.
  Handle file(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // OPEN_EXISTING without truncation touches no content. Success only shows that writing is
  // allowed.
  if (file.valid()) return {};
  const DWORD error = ::GetLastError();
  // A missing file or another process holding the file open is not an access problem, so both give
  // no error.
  if (is_missing(error) || error == ERROR_SHARING_VIOLATION) return {};
  return win32::error_of(error);
}

std::error_code copy_to_new_file(const std::filesystem::path& source, const std::filesystem::path& copy) {
  Handle in(
      ::CreateFileW(source.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!in.valid()) {
    // A folder can't be opened as a file. Access denied on a folder becomes invalid_argument,
    // matching POSIX's answer for a non-regular source.
    if (::GetLastError() == ERROR_ACCESS_DENIED && is_folder(source)) {
      return std::make_error_code(std::errc::invalid_argument);
    }
    return last_error();
  }
  std::string bytes;
  char chunk[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(in.get(), chunk, sizeof chunk, &n, nullptr)) return last_error();
    if (n == 0) break;
    bytes.append(chunk, n);
  }
  const std::filesystem::path temp = temp_name_beside(copy);
  // CREATE_NEW fails if anything already has the temporary name, and share mode 0 keeps others out
  // while writing.
  Handle out(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.valid()) return last_error();
  auto fail = [&] {
    const std::error_code error = last_error();
    out.reset();
    ::DeleteFileW(temp.c_str());
    return error;
  };
  if (!write_all(out.get(), bytes) || !::FlushFileBuffers(out.get())) return fail();
  if (!::CloseHandle(out.release())) return fail();
  // Without MOVEFILE_REPLACE_EXISTING the move never replaces what sits at the name.
  if (!::MoveFileExW(temp.c_str(), copy.c_str(), MOVEFILE_WRITE_THROUGH)) return fail();
  return {};
}

std::error_code create_private_directories(const std::filesystem::path& folder) {
  // Existing folders at any level are left as they are. Parents are created first by recursion.
  if (folder.empty() || is_folder(folder)) return {};
  if (std::filesystem::path parent = folder.parent_path(); !parent.empty() && parent != folder) {
    if (std::error_code parent_error = create_private_directories(parent)) return parent_error;
  }
  // The argument differs from the false used for files, so folders get their own form of the
  // private access list.
  win32::PrivateAccess access(true);
  if (access.error()) return access.error();
  if (!::CreateDirectoryW(folder.c_str(), access.attributes())) {
    // Another process may have created the folder after the check. That is a success if the result
    // is a folder.
    if (::GetLastError() == ERROR_ALREADY_EXISTS && is_folder(folder)) return {};
    return last_error();
  }
  return {};
}

// Windows has no modes, so this always gives nullopt, and set_file_mode below does nothing.
std::optional<mode_t> file_mode(const std::filesystem::path&) { return std::nullopt; }

std::optional<bool> file_admits_others(const std::filesystem::path& path) {
  // The answer is read from the file's access list, and nullopt is passed through unchanged.
  auto admits = win32::admits_others(path);
  if (!admits) return std::nullopt;
  return *admits;
}

std::error_code make_file_private(const std::filesystem::path& path) { return win32::make_private(path, false); }

std::error_code set_file_mode(const std::filesystem::path&, mode_t) { return {}; }

std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // MOVEFILE_REPLACE_EXISTING lets the move take the name of an existing file.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return last_error();
  }
  return {};
}

bool is_executable_file(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // Any existing entry that isn't a folder counts as executable, whatever its extension.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool os_random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // BCryptGenRandom takes a ULONG length, so requests are split into 1 GiB pieces. An empty span
    // returns true without a call.
    const ULONG chunk = out.size() > 1u << 30 ? 1u << 30 : static_cast<ULONG>(out.size());
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    out = out.subspan(chunk);
  }
  return true;
}

std::optional<std::string> host_name() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  // The first call, with no buffer, fails with ERROR_MORE_DATA and sets size to the length needed
  // including the terminator. Anything else is treated as no name.
  if (::GetLastError() != ERROR_MORE_DATA || size == 0) return std::nullopt;
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return std::nullopt;
  // On success size is the number of characters copied without the terminator. For a three-letter
  // name the first call gives 4, the second gives 3, and resizing drops the trailing NUL.
  name.resize(size);
  return win32::from_wide(name);
}
