/*
 * Writes a file with an exact mode, retrying interrupted calls, and fsyncs it; every failure path
 * closes the descriptor and returns that call's errno.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/captured_run.h"

std::error_code write_file_synced(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  // Reads errno when called, so each failure path calls it before close can overwrite errno.
  const auto last_error = [] { return std::error_code(errno, std::generic_category()); };
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  // The mode exactly, whatever the umask took away at creation.
  if (::fchmod(fd, mode) != 0) {
    const std::error_code error = last_error();
    ::close(fd);
    return error;
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    // Short writes advance `written`; EINTR retries the same remaining chunk.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code error = last_error();
      ::close(fd);
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const std::error_code error = last_error();
    ::close(fd);
    return error;
  }
  // A failing close is still reported.
  if (::close(fd) != 0) return last_error();
  return {};
}

long current_process_id() { return static_cast<long>(::getpid()); }
