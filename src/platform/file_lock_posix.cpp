#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_lock.h"
#include "platform/files.h"

namespace {

std::error_code error_of(int error) { return {error, std::generic_category()}; }

// open(2), again when a signal cuts it short; -1 with errno set on failure.
int open_retrying(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Waits for the exclusive flock of `fd`: 0, or the errno of the failure.
int wait_for_flock(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

void FileLock::close() {
  if (native_ != kNone) ::close(static_cast<int>(native_));
  native_ = kNone;
}

Result<FileLock> lock_file_exclusive(const std::filesystem::path& path) {
  // O_CLOEXEC matters: a child started while the lock is held (the browser
  // opener) must not keep the lock alive after we close our descriptor.
  const int fd = open_retrying(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return io_error("open", path, error_of(errno));
  FileLock lock(fd);
  if (const int error = wait_for_flock(fd)) return io_error("lock", path, error_of(error));
  return lock;
}

std::error_code remove_change_lock(const std::filesystem::path&, const FileLock&) { return {}; }

Result<FileLock> lock_for_changes(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  const int fd =
      open_retrying(folder.empty() ? std::filesystem::path(".") : folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_error("open", folder, error_of(errno));
  FileLock lock(fd);
  if (const int error = wait_for_flock(fd)) {
    // NFS emulates flock with byte-range locks, which need a file open for
    // writing (a folder never is: EBADF) and a lock service (ENOLCK); some
    // other file systems have no locks at all. Changes then go on unlocked.
    if (error == EBADF || error == ENOLCK || error == EOPNOTSUPP || error == EINVAL) return FileLock();
    return io_error("lock", folder, error_of(error));
  }
  return lock;
}
