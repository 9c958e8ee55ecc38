// An exclusive whole-file lock held through one open file description
// (flock; on Windows LockFileEx over the whole range of one open handle). Two
// threads that each open the file exclude each other exactly as two
// processes do. The lock lasts as long as the FileLock object: dropping it
// closes the descriptor or handle, which releases the lock at once.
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
// deletion) and waits without limit for the exclusive lock. Failures: "couldn't open {path}: ..." or "couldn't lock
// {path}: ...".
Result<FileLock> lock_file_exclusive(const std::filesystem::path& path);
