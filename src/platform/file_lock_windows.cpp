#include "platform/file_lock.h"
#include "platform/files.h"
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

}  // namespace

Result<FileLock> lock_file_exclusive(const std::filesystem::path& path) {
  // Not inheritable: a child started while the lock is held (the browser
  // opener) must not keep it alive after we close our handle.
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return io_error("open", path, win32::last_error());
  FileLock lock(reinterpret_cast<std::intptr_t>(file));
  if (const std::error_code error = lock_whole_file(file)) return io_error("lock", path, error);
  return lock;
}

// LockFileEx takes a file's handle only, never a folder's: the lock is on a
// file of its own beside the one it guards.
Result<FileLock> lock_for_changes(const std::filesystem::path& path) {
  std::filesystem::path lock_file = path;
  lock_file += L".lock";
  return lock_file_exclusive(lock_file);
}
