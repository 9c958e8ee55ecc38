/*
 * Implements the deadline-bound loopback connection with a non-blocking POSIX socket. open makes
 * the socket non-blocking and close-on-exec, then connect_to starts the connect and, while it is
 * still under way, waits for writability and reads SO_ERROR. send_all and receive retry after
 * EINTR, and on EAGAIN wait through wait_ready against the caller's deadline before trying again.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/loopback.h"

namespace {

using Clock = LoopbackConnection::Clock;

int fd_of(std::uintptr_t socket) { return static_cast<int>(socket); }

// Waits until the socket is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounds the time left up, so 0.4 ms left polls for 1 ms instead of 0, which would return at
    // once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int n = ::poll(&entry, 1, static_cast<int>(left.count()));
    // A signal that interrupts poll restarts the wait with the time then left.
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool connect_to(int fd, std::uint16_t port, Clock::time_point deadline) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  // A non-blocking connect reports EINPROGRESS, and an interrupted one goes on in the background,
  // so both are waited for.
  if (errno != EINPROGRESS && errno != EINTR) return false;
  if (!wait_ready(fd, POLLOUT, deadline)) return false;
  int error = 0;
  socklen_t length = sizeof error;
  // A refused connect also wakes poll, so SO_ERROR decides whether the connect succeeded.
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

std::optional<LoopbackConnection> LoopbackConnection::open(std::uint16_t port, Clock::time_point deadline) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Wrapped before connecting so that the descriptor is closed on every failed return.
  LoopbackConnection connection(static_cast<std::uintptr_t>(fd));
  if (!connect_to(fd, port, deadline)) return std::nullopt;
  return connection;
}

LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&& other) noexcept {
  if (this != &other) {
    if (socket_ != kNone) ::close(fd_of(socket_));
    socket_ = other.socket_;
    other.socket_ = kNone;
  }
  return *this;
}

LoopbackConnection::~LoopbackConnection() {
  if (socket_ != kNone) ::close(fd_of(socket_));
}

bool LoopbackConnection::send_all(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
    const ssize_t n = ::send(fd_of(socket_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd_of(socket_), POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::optional<std::size_t> LoopbackConnection::receive(std::span<char> buffer, Clock::time_point deadline) {
  for (;;) {
    const ssize_t n = ::recv(fd_of(socket_), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    if (!wait_ready(fd_of(socket_), POLLIN, deadline)) return std::nullopt;
  }
}
