/*
 * Tests the Windows loopback connection against a plain blocking Winsock listener on 127.0.0.1.
 * One test has a server thread read a four-byte request and answer with far more than one receive
 * buffer holds before closing; the other checks that an unanswered connection times out and that a
 * closed port can't be opened.
 */
#include "platform/loopback.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <gtest/gtest.h>

#include <thread>

namespace {

using Clock = LoopbackConnection::Clock;

// A listening socket on 127.0.0.1 at a free port, closed when dropped.
class Listener {
 public:
  Listener() {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left 0, so bind picks a free one, which getsockname reads back.
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    ::bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(socket_, 4);
    int length = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ::ntohs(address.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
  std::uint16_t port() const { return port_; }
  SOCKET accept() { return ::accept(socket_, nullptr, nullptr); }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

TEST(LoopbackWindows, SendsAndReceivesUntilThePeerCloses) {
  Listener listener;
  std::thread server([&] {
    const SOCKET peer = listener.accept();
    // Five zeroed bytes, so the four read keep a terminating null for the string comparison.
    char request[5] = {};
    int got = 0;
    while (got < 4) {
      const int n = ::recv(peer, request + got, 4 - got, 0);
      if (n <= 0) break;
      got += n;
    }
    // 100000 bytes take many 4096-byte receives, so the client loop runs until the peer closes.
    const std::string answer = std::string(request) == "ping" ? std::string(100000, 'p') : "wrong";
    ::send(peer, answer.data(), static_cast<int>(answer.size()), 0);
    ::shutdown(peer, SD_SEND);
    ::closesocket(peer);
  });
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  auto connection = LoopbackConnection::open(listener.port(), deadline);
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(connection->send_all("ping", deadline));
  std::string answer;
  char buffer[4096];
  for (;;) {
    const std::optional<std::size_t> n = connection->receive(buffer, deadline);
    ASSERT_TRUE(n.has_value());
    // 0 means the server shut down its sending side after the whole answer.
    if (*n == 0) break;
    answer.append(buffer, *n);
  }
  server.join();
  EXPECT_EQ(answer, std::string(100000, 'p'));
}

TEST(LoopbackWindows, NothingListeningOrNoAnswerGivesNone) {
  Listener listener;
  const std::uint16_t port = listener.port();
  {
    // Accepted by the system's backlog, never answered: the deadline ends the
    // wait.
    auto connection = LoopbackConnection::open(port, Clock::now() + std::chrono::seconds(60));
    ASSERT_TRUE(connection.has_value());
    char buffer[16];
    EXPECT_EQ(connection->receive(buffer, Clock::now() + std::chrono::milliseconds(200)), std::nullopt);
  }
  listener.close();
  // With the listener closed the connect is refused, so open gives none long before the deadline.
  EXPECT_FALSE(LoopbackConnection::open(port, Clock::now() + std::chrono::seconds(60)).has_value());
}

}  // namespace
