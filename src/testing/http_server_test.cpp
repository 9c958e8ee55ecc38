/*
 * Checks the loopback HTTP test server. It must record each request it parses and answer pipelined
 * requests in order on one connection. Scripted answers must arrive piece by piece after their
 * delays, a client leaving must be noticed, destroying the server must cut off an answer still
 * waiting, and a raw handler must receive the socket unparsed. The last tests check the framing of
 * closing_answer and the ports free_port hands out.
 */
#include "testing/http_server.h"

#include <gtest/gtest.h>

#include "testing/ports.h"

namespace {

using namespace std::chrono_literals;

// Reads from the socket until `want` bytes have come or it closes.
std::string read_some(kivtest::Socket fd, std::size_t want) {
  std::string got;
  char chunk[4096];
  // Stops early with fewer bytes when receive_some gives 0 or an error, so asking for more than
  // the peer sends shows where the connection closed.
  while (got.size() < want) {
    const std::ptrdiff_t n = kivtest::receive_some(fd, chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(HttpServer, RecordsRequestsAndAnswersEachOnTheSameConnection) {
  kivtest::HttpServer server(
      [](const kivtest::HttpRequest& r) { return kivtest::fixed_answer(200, {"X-Seen: " + r.target}, r.body); });
  const kivtest::Socket fd = kivtest::connect_loopback(server.port());
  ASSERT_NE(fd, kivtest::kNoSocket);
  // Both requests go in one send, so the server must use Content-Length: 3 to split the body "abc"
  // from the second request line.
  ASSERT_TRUE(kivtest::send_all(fd,
                                "POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nX-Two: a\r\nx-two:  b\r\n\r\nabc"
                                "GET /two HTTP/1.1\r\n\r\n"));
  const std::string first = kivtest::answer_head(200, {"X-Seen: /one", "Content-Length: 3"}) + "abc";
  const std::string second = kivtest::answer_head(200, {"X-Seen: /two", "Content-Length: 0"});
  EXPECT_EQ(read_some(fd, first.size() + second.size()), first + second);
  kivtest::close_socket(fd);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/one");
  // The recorded head keeps every request line with its CRLF but not the blank line that ends the
  // head.
  EXPECT_EQ(requests[0].head, "POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nX-Two: a\r\nx-two:  b\r\n");
  // Looking up "X-TWO" finds both the "X-Two" and "x-two" lines, and "  b" comes back as "b", so
  // names match without case and leading blanks are dropped.
  EXPECT_EQ(requests[0].values("X-TWO"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(requests[0].body, "abc");
  EXPECT_EQ(requests[1].target, "/two");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.bytes_written(), 3u);
}

TEST(HttpServer, PiecesComeAfterTheirDelaysAndClosingEndsTheConnection) {
  kivtest::HttpServer server([](const kivtest::HttpRequest&) {
    return kivtest::Script{"head;", {{0ms, "one;"}, {150ms, "two"}}, true};
  });
  const kivtest::Socket fd = kivtest::connect_loopback(server.port());
  ASSERT_TRUE(kivtest::send_all(fd, "GET / HTTP/1.1\r\n\r\n"));
  const auto start = std::chrono::steady_clock::now();
  // Asking for 1000 bytes and getting only the 12 of "head;one;two" shows the connection was
  // closed after the last piece.
  EXPECT_EQ(read_some(fd, 1000), "head;one;two");
  // The 150 ms delay before the second piece bounds the elapsed time from below.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  kivtest::close_socket(fd);
}

TEST(HttpServer, AClientThatLeavesIsNoticed) {
  kivtest::HttpServer server([](const kivtest::HttpRequest&) { return kivtest::fixed_answer(204, {}, ""); });
  EXPECT_FALSE(server.peer_gone());
  const kivtest::Socket fd = kivtest::connect_loopback(server.port());
  ASSERT_TRUE(kivtest::send_all(fd, "GET / HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(read_some(fd, 10).empty());
  kivtest::close_socket(fd);
  // Polls for up to 250 × 20 ms, about 5 s, since the close reaches the server some time after
  // close_socket returns.
  for (int i = 0; i < 250 && !server.peer_gone(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(server.peer_gone());
}

TEST(HttpServer, DroppingItEndsStalledAnswersAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  kivtest::Socket fd = kivtest::kNoSocket;
  {
    kivtest::HttpServer server([](const kivtest::HttpRequest&) {
      return kivtest::Script{"HTTP/1.1 200 X\r\n\r\n", {{10min, "never"}}};
    });
    fd = kivtest::connect_loopback(server.port());
    ASSERT_TRUE(kivtest::send_all(fd, "GET / HTTP/1.1\r\n\r\n"));
    // The server leaves this scope with the 10-minute piece still pending.
    EXPECT_EQ(read_some(fd, 18), "HTTP/1.1 200 X\r\n\r\n");
  }
  // An empty read means destroying the server closed the connection, and the 60 s bound shows it
  // didn't wait for the pending piece.
  EXPECT_EQ(read_some(fd, 1), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  kivtest::close_socket(fd);
}

TEST(HttpServer, ARawHandlerGetsTheUnreadSocket) {
  kivtest::HttpServer server([](kivtest::Socket fd) {
    char c;
    // The handler reads the first byte itself, so nothing was parsed as HTTP before it ran and
    // requests() stays empty.
    if (kivtest::receive_some(fd, std::span(&c, 1)) == 1) kivtest::send_all(fd, std::string("got ") + c);
  });
  const kivtest::Socket fd = kivtest::connect_loopback(server.port());
  ASSERT_TRUE(kivtest::send_all(fd, "Z"));
  EXPECT_EQ(read_some(fd, 100), "got Z");
  kivtest::close_socket(fd);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpServer, ClosingAnswerIsFramedAndSaysSo) {
  EXPECT_EQ(kivtest::closing_answer(201, "{}", "retry-after: 3\r\n"),
            "HTTP/1.1 201 X\r\ncontent-length: 2\r\nconnection: close\r\nretry-after: 3\r\n\r\n{}");
}

TEST(Ports, AFreePortRefusesUntilSomethingListens) {
  const std::uint16_t port = kivtest::free_port();
  EXPECT_NE(port, 0);
  EXPECT_LT(port, 32768) << "the system hands out ports from there for port 0 and outgoing connections";
  EXPECT_EQ(kivtest::connect_loopback(port), kivtest::kNoSocket);
  // With nothing bound, every connection is refused, so the 100 ms wait runs out.
  EXPECT_FALSE(kivtest::wait_until_listening(port, 100ms));
  kivtest::HttpServer server([](const kivtest::HttpRequest&) { return kivtest::Script{}; });
  EXPECT_TRUE(kivtest::wait_until_listening(server.port(), 1s));
}

}  // namespace
