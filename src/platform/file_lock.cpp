#include "platform/file_lock.h"

// Only close() differs between the systems (close(2) or CloseHandle).
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    close();
    native_ = other.native_;
    other.native_ = kNone;
  }
  return *this;
}

FileLock::~FileLock() { close(); }
