#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"

namespace {

// A descriptor in non-blocking mode (a harness may hand kiv such a pipe) that
// has no room yet: wait until it has, then write again. A pipe whose reader
// is gone wakes the wait, and the write then gives the error.
std::error_code wait_until_writable(int fd) {
  pollfd watched{fd, POLLOUT, 0};
  while (::poll(&watched, 1, -1) < 0) {
    if (errno != EINTR) return {errno, std::generic_category()};
  }
  return {};
}

}  // namespace

std::error_code write_standard_stream(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (std::error_code error = wait_until_writable(fd)) return error;
      continue;
    }
    if (n < 0) return {errno, std::generic_category()};
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }
