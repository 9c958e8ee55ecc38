/*
 * Sets keep-alive timing and close-on-exec on a fresh, unconnected TCP socket, then reads each
 * back to check it took.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket_options.h"

namespace {

TEST(SocketOptionsTest, KeepAliveTimingAndCloseOnExecAreSet) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  set_tcp_keepalive_timing(static_cast<std::uintptr_t>(fd), 60, 15, 4);
  set_socket_close_on_exec(static_cast<std::uintptr_t>(fd));
  int idle = 0, interval = 0, probes = 0;
  // One size serves all three reads, since each option is an int.
  socklen_t size = sizeof idle;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size), 0);
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &size), 0);
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, &size), 0);
  EXPECT_EQ(idle, 60);
  EXPECT_EQ(interval, 15);
  EXPECT_EQ(probes, 4);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
}

}  // namespace
