/*
 * Opens non-blocking TCP connections to the IPv4 loopback address and moves bytes over them within
 * a caller's deadline. Connect, send and receive each try the call first; on EINPROGRESS or EAGAIN
 * they wait in wait_ready, which polls until the deadline, and an interrupted call is retried or
 * waited on. LoopbackConnection owns its descriptor and closes it when destroyed or when a move
 * overwrites it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sockets.h"

namespace {

using Clock = LoopbackConnection::Clock;

// Waits until the socket is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounds up so a remainder under a millisecond still polls: 0.3 ms left becomes a 1 ms
    // timeout, where rounding down would give 0 and report a timeout early. It is recomputed on
    // each pass, so an EINTR never stretches the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int n = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A timeout (0) or a poll error reads as not ready; an error or hang-up state also counts as
    // ready, and the caller's next call reports it.
    return n > 0;
  }
}

bool connect_to(int fd, std::uint16_t port, Clock::time_point deadline) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a non-blocking socket this usually fails with EINPROGRESS; after EINTR the attempt also
  // goes on, so both cases are waited on.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;
  if (!wait_ready(fd, POLLOUT, deadline)) return false;
  int error = 0;
  socklen_t length = sizeof error;
  // Writability only says the attempt ended; SO_ERROR says whether it succeeded, for example
  // ECONNREFUSED when nothing listens on the port.
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

// The result of each setsockopt is ignored, so an option the platform rejects leaves the others in
// place and nothing is reported.
void set_tcp_keepalive(NativeSocket socket, int idle_seconds, int interval_seconds, int probes) {
  const int on = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#if defined(__APPLE__)
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPALIVE, &idle_seconds, sizeof idle_seconds);
#else
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds);
#endif
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds, sizeof interval_seconds);
  ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

void keep_from_children(NativeSocket socket) {
  // Reads the flags first so FD_CLOEXEC is added without clearing any other; if reading fails
  // nothing is written.
  const int flags = ::fcntl(socket, F_GETFD);
  if (flags >= 0) ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
}

std::optional<LoopbackConnection> LoopbackConnection::open(std::uint16_t port, Clock::time_point deadline) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Wrapped before connecting so that the destructor closes the descriptor on the failure path
  // below.
  LoopbackConnection connection(fd);
  if (!connect_to(fd, port, deadline)) return std::nullopt;
  return connection;
}

LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before taking the other's; the self check keeps a
    // self-move from closing its own socket.
    if (socket_ != kNone) ::close(socket_);
    socket_ = other.socket_;
    other.socket_ = kNone;
  }
  return *this;
}

LoopbackConnection::~LoopbackConnection() {
  if (socket_ != kNone) ::close(socket_);
}

bool LoopbackConnection::send_all(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of SIGPIPE; a partial send
    // trims the view and loops.
    const ssize_t n = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(socket_, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::optional<std::size_t> LoopbackConnection::receive(std::span<char> buffer, Clock::time_point deadline) {
  for (;;) {
    const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), 0);
    // 0 means the peer closed its side; a positive count may be less than the buffer holds.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    if (!wait_ready(socket_, POLLIN, deadline)) return std::nullopt;
  }
}
