/*
 * Implements the loopback socket helpers with POSIX calls, where a Socket is the file descriptor
 * itself. Sockets are created with SOCK_CLOEXEC, sends pass MSG_NOSIGNAL, and calls broken off by
 * a signal (EINTR) are retried. Read and write limits are the SO_RCVTIMEO and SO_SNDTIMEO options,
 * and a receive that runs into its limit returns kReceiveTimedOut.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "testing/sockets.h"

namespace kivtest {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int fd_of(Socket socket) { return static_cast<int>(socket); }

void set_limit(Socket socket, int option, std::chrono::milliseconds limit) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  // Splits the limit into seconds and microseconds: 2500 ms is 2500000 µs, giving {2, 500000}. A
  // zero timeval means no limit.
  timeval value{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  ::setsockopt(fd_of(socket), SOL_SOCKET, option, &value, sizeof value);
}

}  // namespace

Socket connect_loopback(std::uint16_t port, std::chrono::milliseconds read_limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  set_limit(fd, SO_RCVTIMEO, read_limit);
  sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

Socket listen_loopback(std::uint16_t port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

Socket accept_connection(Socket listener) {
  for (;;) {
    const int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    // EINTR, and ECONNABORTED from a client gone before it was accepted, retry. Any other error,
    // such as a listener shut by interrupt, gives kNoSocket.
    if (errno != EINTR && errno != ECONNABORTED) return kNoSocket;
  }
}

std::uint16_t local_port(Socket socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

bool send_all(Socket socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_of(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero return also counts as failure, so the loop can't spin without progress.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::ptrdiff_t receive_some(Socket socket, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::recv(fd_of(socket), buffer.data(), buffer.size(), 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // An expired receive limit shows as EAGAIN or EWOULDBLOCK; both are tested because systems may
    // give either.
    return errno == EAGAIN || errno == EWOULDBLOCK ? kReceiveTimedOut : kReceiveFailed;
  }
}

void set_receive_limit(Socket socket, std::chrono::milliseconds limit) { set_limit(socket, SO_RCVTIMEO, limit); }
void set_send_limit(Socket socket, std::chrono::milliseconds limit) { set_limit(socket, SO_SNDTIMEO, limit); }

void shutdown_sending(Socket socket) { ::shutdown(fd_of(socket), SHUT_WR); }
// Shutting down both directions makes a blocked recv or accept return or fail. The descriptor
// stays open until close_socket.
void interrupt(Socket socket) { ::shutdown(fd_of(socket), SHUT_RDWR); }

void reset_on_close(Socket socket) {
  // Linger on with a zero time: close drops unsent data and sends a reset instead of a normal end.
  linger value{1, 0};
  ::setsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

void close_socket(Socket socket) {
  if (socket != kNoSocket) ::close(fd_of(socket));
}

}  // namespace kivtest
