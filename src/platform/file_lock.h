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
// deletion) and waits without limit for the exclusive lock. Failures:
// "couldn't open {path}: ..." or "couldn't lock {path}: ...".
Result<FileLock> lock_file_exclusive(const std::filesystem::path& path);

// Waits without limit for the exclusive lock under which one holder at a
// time reads, changes and replaces the file at `path`. Linux and macOS lock
// the file's folder itself (no lock file is made; errors name the folder); on
// a file system that can't lock a folder (NFS without local locks, some FUSE
// mounts) the FileLock is unheld and changes go on unlocked. Windows can't
// lock a folder, so there it is lock_file_exclusive of "{path}.lock", a file
// that stays beside the one it guards.
Result<FileLock> lock_for_changes(const std::filesystem::path& path);
