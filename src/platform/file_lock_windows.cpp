#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/files_steps.h"
#include "platform/win32.h"

void FileLock::close() {
  if (native_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
  native_ = kNone;
}

namespace {

// Waits for the exclusive lock over the whole range of `file`: an event for
// the wait and an overlapped record at offset 0; a pending lock is waited for.
std::error_code lock_whole_file(HANDLE file) {
  win32::Handle event(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!event.valid()) return win32::last_error();
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &overlapped)) return {};
  if (::GetLastError() != ERROR_IO_PENDING) return win32::last_error();
  DWORD ignored = 0;
  if (!::GetOverlappedResult(file, &overlapped, &ignored, TRUE)) return win32::last_error();
  return {};
}

// Whether `file` is still the file that `path` names, rather than one that a
// holder removed (remove_change_lock) while this process waited for its lock.
// When that can't be told, it is taken to be.
bool is_named_by(HANDLE file, const std::filesystem::path& path) {
  BY_HANDLE_FILE_INFORMATION held{};
  if (!::GetFileInformationByHandle(file, &held)) return true;
  const win32::Handle named(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!named.valid()) return ::GetLastError() != ERROR_FILE_NOT_FOUND;
  BY_HANDLE_FILE_INFORMATION current{};
  if (!::GetFileInformationByHandle(named.get(), &current)) return true;
  return held.dwVolumeSerialNumber == current.dwVolumeSerialNumber && held.nFileIndexHigh == current.nFileIndexHigh &&
         held.nFileIndexLow == current.nFileIndexLow;
}

std::filesystem::path change_lock_file(const std::filesystem::path& path) {
  std::filesystem::path lock_file = path;
  lock_file += L".lock";
  return lock_file;
}

}  // namespace

Result<FileLock> lock_file_exclusive(const std::filesystem::path& path) {
  for (;;) {
    // Not inheritable: a child started while the lock is held (the browser
    // opener) must not keep it alive after we close our handle.
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return io_error("open", path, win32::last_error());
    FileLock lock(reinterpret_cast<std::intptr_t>(file));
    if (const std::error_code error = lock_whole_file(file)) return io_error("lock", path, error);
    if (is_named_by(file, path)) return lock;
  }
}

// LockFileEx takes a file's handle only, never a folder's: the lock is on a
// file of its own beside the one it guards.
Result<FileLock> lock_for_changes(const std::filesystem::path& path) {
  return lock_file_exclusive(change_lock_file(path));
}

std::error_code remove_change_lock(const std::filesystem::path& path, const FileLock& held) {
  if (!held.held()) return {};
  // Moved aside before it is deleted: a deleted file that others still have
  // open keeps its name until they close it, and no one could open that
  // name meanwhile.
  const std::filesystem::path lock_file = change_lock_file(path);
  const std::filesystem::path aside = temp_name_beside(lock_file);
  if (!::MoveFileExW(lock_file.c_str(), aside.c_str(), 0)) return win32::last_error();
  if (!::DeleteFileW(aside.c_str())) return win32::last_error();
  return {};
}
