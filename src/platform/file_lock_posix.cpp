#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_lock.h"

void FileLock::close() {
  if (native_ != kNone) ::close(static_cast<int>(native_));
  native_ = kNone;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    close();
    native_ = other.native_;
    other.native_ = kNone;
  }
  return *this;
}

FileLock::~FileLock() { close(); }

Result<FileLock> lock_file_exclusive(const std::filesystem::path& path) {
  // O_CLOEXEC matters: a child started while the lock is held (the browser
  // opener) must not keep the lock alive after we close our descriptor.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_error("open", path, std::error_code(errno, std::generic_category()));
  FileLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return io_error("lock", path, std::error_code(errno, std::generic_category()));
  return lock;
}
