// Exclusive locks held through one open file description (flock; on Windows
// LockFileEx over the whole range of one open handle). Two threads that each
// take the lock exclude each other exactly as two processes do. The lock
// lasts as long as the FileLock object: dropping it closes the descriptor or
// handle, which releases the lock at once.
#pragma once

#include <cstdint>
#include <filesystem>

#include "error.h"

class FileLock {
 public:
  FileLock() = default;
  // Takes over an open descriptor (a HANDLE on Windows) that holds the lock.
  explicit FileLock(std::intptr_t native) : native_(native) {}
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& other) noexcept : native_(other.native_) { other.native_ = kNone; }
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

  bool held() const { return native_ != kNone; }

 private:
  static constexpr std::intptr_t kNone = -1;
  void close();
  std::intptr_t native_ = kNone;
};

// Opens `path` for writing (created empty when missing, never truncated, not
// inherited by child processes; on Windows shared for reading, writing and
// deletion) and waits without limit for the exclusive lock. On Windows, once
// it has the lock it makes sure its file still has that name
// (remove_change_lock), and otherwise takes the lock again. Failures:
// "couldn't open {path}: ..." or "couldn't lock {path}: ...".
Result<FileLock> lock_file_exclusive(const std::filesystem::path& path);

// Waits without limit for the exclusive lock under which one holder at a
// time reads, changes and replaces the file at `path`. Linux and macOS lock
// the file's folder itself (no lock file is made; errors name the folder); on
// a file system that can't lock a folder (NFS without local locks, some FUSE
// mounts) the FileLock is unheld and changes go on unlocked. Windows can't
// lock a folder, so there it is lock_file_exclusive of "{path}.lock", a file
// beside the one it guards (remove_change_lock removes it).
Result<FileLock> lock_for_changes(const std::filesystem::path& path);

// Removes the lock file of lock_for_changes(path) while `held`, that lock,
// is held, so that nothing stays behind once the guarded file is gone; Linux
// and macOS lock the folder and have no such file. Safe against the others
// that wait: lock_file_exclusive checks, once it has a lock, that its file
// still has the path's name, and takes the lock afresh on the file now there
// when it doesn't. Nothing happens when `held` holds nothing.
std::error_code remove_change_lock(const std::filesystem::path& path, const FileLock& held);
