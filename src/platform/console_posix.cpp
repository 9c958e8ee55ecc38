#include <unistd.h>

#include <cerrno>

#include "platform/console.h"

std::error_code write_standard_stream(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, std::generic_category()};
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }
