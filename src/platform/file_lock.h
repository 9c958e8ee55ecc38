// An exclusive whole-file lock held through one open file description
// (flock). Two threads that each open the file exclude each other exactly as
// two processes do. The lock lasts as long as the FileLock object: dropping
// it closes the descriptor, which releases the lock at once.
#pragma once

#include <filesystem>

#include "error.h"

class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens `path` for writing (created empty when missing, never truncated, not
// inherited by child processes) and waits without limit for the exclusive
// lock. Failures: "couldn't open {path}: ..." or "couldn't lock {path}: ...".
Result<FileLock> lock_file_exclusive(const std::filesystem::path& path);
