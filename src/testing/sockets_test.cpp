/*
 * Tests the socket helpers over loopback, with HttpServer running a handler on each accepted peer.
 * The cases check that a read limit running out is told apart from an end, that a half-closed
 * sender still gets an answer, that a reset close reads as failure, and that interrupt wakes a
 * reader blocked with no limit.
 */
#include "testing/sockets.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/http_server.h"

namespace {

using namespace std::chrono_literals;

TEST(Sockets, AReadLimitThatRunsOutIsToldApartFromAnEnd) {
  // The handler blocks reading one byte, so the peer stays open and silent until the test sends
  // "x".
  kivtest::HttpServer server([](kivtest::Socket peer) {
    char c;
    (void)kivtest::receive_some(peer, std::span(&c, 1));
  });
  const kivtest::Socket socket = kivtest::connect_loopback(server.port(), 200ms);
  ASSERT_NE(socket, kivtest::kNoSocket);
  char buffer[16];
  // Nothing arrives within 200 ms, and that must read as kReceiveTimedOut rather than 0.
  EXPECT_EQ(kivtest::receive_some(socket, buffer), kivtest::kReceiveTimedOut);
  ASSERT_TRUE(kivtest::send_all(socket, "x"));
  EXPECT_EQ(kivtest::receive_some(socket, buffer), 0);  // the handler returned: the server closed
  kivtest::close_socket(socket);
}

TEST(Sockets, EndingTheSendingSideLetsThePeerReadToTheEndAndAnswer) {
  kivtest::HttpServer server([](kivtest::Socket peer) {
    std::string got;
    char buffer[4096];
    // Reads until the end of the stream, which comes only after the client's shutdown_sending;
    // 100000 bytes take several reads.
    for (std::ptrdiff_t n; (n = kivtest::receive_some(peer, buffer)) > 0;) got.append(buffer, n);
    kivtest::send_all(peer, "got " + std::to_string(got.size()));
  });
  const kivtest::Socket socket = kivtest::connect_loopback(server.port());
  ASSERT_TRUE(kivtest::send_all(socket, std::string(100000, 'a')));
  kivtest::shutdown_sending(socket);
  char buffer[64];
  const std::ptrdiff_t n = kivtest::receive_some(socket, buffer);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, n), "got 100000");
  kivtest::close_socket(socket);
}

TEST(Sockets, AResetOnCloseIsAFailureForThePeer) {
  kivtest::HttpServer server([](kivtest::Socket peer) {
    char c;
    (void)kivtest::receive_some(peer, std::span(&c, 1));
    // The handler reads the byte first, so the client's send has succeeded before the reset
    // arrives.
    kivtest::reset_on_close(peer);
  });
  const kivtest::Socket socket = kivtest::connect_loopback(server.port());
  ASSERT_TRUE(kivtest::send_all(socket, "x"));
  char buffer[16];
  EXPECT_EQ(kivtest::receive_some(socket, buffer), kivtest::kReceiveFailed);
  kivtest::close_socket(socket);
}

TEST(Sockets, InterruptWakesABlockedReceive) {
  kivtest::HttpServer server([](kivtest::Socket peer) {
    char c;
    (void)kivtest::receive_some(peer, std::span(&c, 1));
  });
  // A limit of 0 ms means none, so only interrupt can end the reader's wait.
  const kivtest::Socket socket = kivtest::connect_loopback(server.port(), 0ms);
  std::ptrdiff_t got = 1;
  std::thread reader([&] {
    char buffer[16];
    got = kivtest::receive_some(socket, buffer);
  });
  std::this_thread::sleep_for(50ms);  // most likely blocked by now; either order must wake
  kivtest::interrupt(socket);
  reader.join();
  // Either 0 or kReceiveFailed passes, since what a shutdown wakes a blocked recv with differs
  // between systems.
  EXPECT_LE(got, 0);
  kivtest::close_socket(socket);
}

}  // namespace
