/*
 * POSIX forms of the socket settings: close-on-exec is set through fcntl, and keep-alive timing
 * through TCP-level socket options. Every failure is ignored.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/socket_options.h"

void set_socket_close_on_exec(std::uintptr_t socket) {
  const int fd = static_cast<int>(socket);
  // The current descriptor flags are read first, so adding FD_CLOEXEC keeps the others.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void set_tcp_keepalive_timing(std::uintptr_t socket, int idle_seconds, int interval_seconds, int probes) {
  const int fd = static_cast<int>(socket);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds, sizeof interval_seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}
