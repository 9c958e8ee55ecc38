// The proxy over real HTTP: the gate's checks and control paths, malformed
// requests, the HTTP/2 preface, a taken port and the graceful stop.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "keystore/device_key.h"
#include "keystore/keystore.h"
#include "proto/credential.h"
#include "proxy/forward.h"
#include "proxy/proxy_control.h"
#include "proxy/proxy_fixture.h"
#include "relay/issuance.h"
#include "testing/http_server.h"
#include "testing/ports.h"

namespace {

using test_http::Connection;
using test_http::parse_answer;
using test_http::round_trip;

// The exact JSON body of the gate's 401 for a missing or wrong local key; the table compares
// bodies byte for byte, so any change to the gate's wording has to be made here too.
constexpr std::string_view kWrongKeyBody =
    R"({"type":"error","error":{"type":"authentication_error","message":"This isn't kiv's local key. Set the tool's API key command to `kiv token`, or run `kiv setup <tool> --apply` again."}})";
// Body of the gate's 404, given for every path outside "/v1/" and for the control paths asked with
// a method the gate does not serve them with (POST health, GET stop).
constexpr std::string_view kNotFoundBody =
    R"({"type":"error","error":{"type":"not_found_error","message":"kiv's proxy only forwards the model API, under /v1/."}})";
// Body of the 403 for a request that carries an Origin header, which the table shows for both
// "null" and an empty value.
constexpr std::string_view kWebPageBody =
    R"({"type":"error","error":{"type":"permission_error","message":"kiv's proxy doesn't answer web pages."}})";

// A key equal to the local key except in its last byte, so a comparison that stopped before the
// end would accept it; this relies on the test key not already ending in 'B'.
std::string key_with_last_byte_changed() {
  std::string key(kTestLocalKey);
  key.back() = 'B';
  return key;
}
// The same idea at the other end of the key; the table sends this one as x-api-key, so both ends
// and both header forms are covered.
std::string key_with_first_byte_changed() {
  std::string key(kTestLocalKey);
  key.front() = 'K';
  return key;
}

// One row of the gate table: the raw request to send and the exact answer expected, with
// placeholders that fill expands against the running proxy's port.
struct GateCase {
  const char* name;
  std::string method;
  std::string target;
  // The last entry may also carry a body after "\r\n\r\n", which the loop below splits off.
  std::vector<std::string> headers;  // "{host}" stands for 127.0.0.1:port, "{key}" for the local key
  int status;
  std::string body;  // exact; "{health}" for the health answer, "{host403}" for the host refusal
};

std::string fill(std::string text, std::uint16_t port) {
  const auto replace = [&](std::string_view from, const std::string& to) {
    // The next search starts after the inserted text, so a replacement that contains its own
    // placeholder is not expanded again and the loop ends.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  replace("{host}", "127.0.0.1:" + std::to_string(port));
  replace("{port}", std::to_string(port));
  replace("{key}", std::string(kTestLocalKey));
  replace("{health}", R"({"kiv":")" + std::string(kTestFingerprint) + R"("})");
  replace("{host403}",
          R"({"type":"error","error":{"type":"permission_error","message":"kiv's proxy only answers at 127.0.0.1:)" +
              std::to_string(port) + R"(."}})");
  return text;
}

// Each test gets a fresh RunningProxy; SetUp stops the test before any request if that proxy never
// came to listen.
class ProxyServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(proxy_.listening()); }

  // Builds one HTTP/1.1 request and always ends its head with "connection: close", so the proxy
  // closes after its answer and round_trip can read to the end; returns nullopt when the round
  // trip fails.
  std::optional<test_http::Answer> send(const std::string& method, const std::string& target,
                                        const std::vector<std::string>& headers) {
    std::string request = method + " " + target + " HTTP/1.1\r\n";
    // Headers are filled with this proxy's port, so a row only has to say "{host}".
    for (const std::string& header : headers) request += fill(header, proxy_.port()) + "\r\n";
    request += "connection: close\r\n\r\n";
    const auto raw = round_trip(proxy_.port(), request);
    if (!raw) return std::nullopt;
    return parse_answer(*raw);
  }

  RunningProxy proxy_;
};

// Table-driven: each row is sent on its own connection, and status, body and two headers are
// checked against it.
TEST_F(ProxyServerTest, GateChecksAndPaths) {
  const std::string key = "authorization: Bearer {key}";
  const std::vector<GateCase> cases = {
      {"health with bearer", "GET", "/kiv/health", {"host: {host}", key}, 200, "{health}"},
      {"health at localhost", "GET", "/kiv/health", {"host: localhost:{port}", key}, 200, "{health}"},
      {"health with a query", "GET", "/kiv/health?x=1", {"host: {host}", key}, 200, "{health}"},
      {"host in capitals", "GET", "/kiv/health", {"host: LOCALHOST:{port}", key}, 403, "{host403}"},
      {"host without port", "GET", "/kiv/health", {"host: 127.0.0.1", key}, 403, "{host403}"},
      {"host with another port", "GET", "/kiv/health", {"host: 127.0.0.1:1", key}, 403, "{host403}"},
      {"ipv6 loopback host", "GET", "/kiv/health", {"host: [::1]:{port}", key}, 403, "{host403}"},
      {"no host", "GET", "/kiv/health", {key}, 403, "{host403}"},
      {"host with a byte above 126", "GET", "/kiv/health", {"host: {host}\xC3\xA9", key}, 403, "{host403}"},
      {"wrong host and wrong key", "GET", "/kiv/health", {"host: example.com:{port}"}, 403, "{host403}"},
      {"origin null", "GET", "/kiv/health", {"host: {host}", "origin: null", key}, 403, std::string(kWebPageBody)},
      {"empty origin", "GET", "/kiv/health", {"host: {host}", "origin:", key}, 403, std::string(kWebPageBody)},
      {"no key on an unknown path", "GET", "/nowhere", {"host: {host}"}, 401, std::string(kWrongKeyBody)},
      {"wrong key",
       "GET",
       "/kiv/health",
       {"host: {host}", "authorization: Bearer nope"},
       401,
       std::string(kWrongKeyBody)},
      {"last byte differs",
       "GET",
       "/kiv/health",
       {"host: {host}", "authorization: Bearer " + key_with_last_byte_changed()},
       401,
       std::string(kWrongKeyBody)},
      {"first byte differs",
       "GET",
       "/kiv/health",
       {"host: {host}", "x-api-key: " + key_with_first_byte_changed()},
       401,
       std::string(kWrongKeyBody)},
      {"x-api-key with blanks", "GET", "/kiv/health", {"host: {host}", "x-api-key: \t {key} "}, 200, "{health}"},
      {"bearer in capitals, two spaces",
       "GET",
       "/kiv/health",
       {"host: {host}", "authorization: BEARER  {key}"},
       200,
       "{health}"},
      {"bearer and a tab",
       "GET",
       "/kiv/health",
       {"host: {host}", "authorization: Bearer\t{key}"},
       401,
       std::string(kWrongKeyBody)},
      {"another scheme",
       "GET",
       "/kiv/health",
       {"host: {host}", "authorization: Basic {key}"},
       401,
       std::string(kWrongKeyBody)},
      {"long scheme",
       "GET",
       "/kiv/health",
       {"host: {host}", "authorization: Bearers {key}"},
       401,
       std::string(kWrongKeyBody)},
      {"wrong x-api-key beats right bearer",
       "GET",
       "/kiv/health",
       {"host: {host}", "x-api-key: nope", key},
       401,
       std::string(kWrongKeyBody)},
      {"unreadable x-api-key counts as absent",
       "GET",
       "/kiv/health",
       {"host: {host}", "x-api-key: \xC3\xA9nope", key},
       200,
       "{health}"},
      {"first of two keys is read",
       "GET",
       "/kiv/health",
       {"host: {host}", "x-api-key: {key}", "x-api-key: nope"},
       200,
       "{health}"},
      {"two hosts",
       "GET",
       "/kiv/health",
       {"host: {host}", "host: example.com", key},
       400,
       R"({"type":"error","error":{"type":"api_error","message":"kiv's proxy doesn't accept a request with more than one Host header."}})"},
      {"POST health",
       "POST",
       "/kiv/health",
       {"host: {host}", key, "content-length: 0"},
       404,
       std::string(kNotFoundBody)},
      {"HEAD health", "HEAD", "/kiv/health", {"host: {host}", key}, 404, ""},
      {"GET stop", "GET", "/kiv/stop", {"host: {host}", key}, 404, std::string(kNotFoundBody)},
      {"V1 in capitals", "GET", "/V1/models", {"host: {host}", key}, 404, std::string(kNotFoundBody)},
      {"v1 without slash", "GET", "/v1", {"host: {host}", key}, 404, std::string(kNotFoundBody)},
      {"root", "GET", "/", {"host: {host}", key}, 404, std::string(kNotFoundBody)},
      {"refused with a body",
       "POST",
       "/other",
       {"host: {host}", key, "content-length: 5\r\n\r\nhello"},
       404,
       std::string(kNotFoundBody)},
      {"unknown method with a body",
       "BREW",
       "/other",
       {"host: {host}", key, "content-length: 5\r\n\r\nhello"},
       404,
       std::string(kNotFoundBody)},
  };
  // SCOPED_TRACE tags every failure with the row's name, since all rows run inside this one test.
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = c.headers;
    std::string body_after;
    // A case may carry a body after its last header line.
    if (!headers.empty()) {
      // For "content-length: 5\r\n\r\nhello", the header keeps "content-length: 5" and body_after
      // becomes "hello".
      const std::size_t split = headers.back().find("\r\n\r\n");
      if (split != std::string::npos) {
        body_after = headers.back().substr(split + 4);
        headers.back().resize(split);
      }
    }
    std::optional<test_http::Answer> answer;
    // send can't carry a body, because it appends the blank line itself; rows with a body are
    // built by hand so that the body follows "connection: close" and the blank line.
    if (body_after.empty()) {
      answer = send(c.method, c.target, headers);
    } else {
      std::string request = c.method + " " + c.target + " HTTP/1.1\r\n";
      for (const std::string& header : headers) request += fill(header, proxy_.port()) + "\r\n";
      request += "connection: close\r\n\r\n" + body_after;
      const auto raw = round_trip(proxy_.port(), request);
      if (raw) answer = parse_answer(*raw);
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    // A HEAD answer has no body on the wire, so for the "HEAD health" row only status and headers
    // are compared.
    if (c.method != "HEAD") {
      EXPECT_EQ(answer->body, fill(c.body, proxy_.port()));
    }
    // Every gate answer, refusal or health, is JSON, and none of them carries an x-kiv-proxy
    // header.
    EXPECT_EQ(answer->headers["content-type"], "application/json");
    EXPECT_EQ(answer->headers.count("x-kiv-proxy"), 0u);
  }
}

// Each target starts with "/v1/", unlike "/v1" and "/V1/models", which the gate table shows
// answered 404.
TEST(ProxyForwardingTest, V1PathsGoPastTheGate) {
  for (const std::string target : {"/v1/", "/v1/messages?beta=true"}) {
    SCOPED_TRACE(target);
    // A fresh proxy each time: this one isn't paired, and a forwarded request
    // that finds no pairing stops it.
    RunningProxy proxy;
    ASSERT_TRUE(proxy.listening());
    const auto raw =
        round_trip(proxy.port(), "POST " + target + " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(proxy.port()) +
                                     "\r\nx-api-key: " + std::string(kTestLocalKey) + "\r\ncontent-length: 0\r\n\r\n");
    ASSERT_TRUE(raw);
    const auto answer = parse_answer(*raw);
    ASSERT_TRUE(answer);
    // Whatever the forwarding answers here, it is one of the proxy's JSON
    // errors (sent without a length), not the gate's 404.
    EXPECT_NE(answer->status, 404);
    // The body must hold the common prefix of the proxy's JSON errors; the streamed message
    // printed on failure shows which answer came instead.
    EXPECT_NE(answer->body.find(R"({"type":"error","error":{"type":")"), std::string::npos) << answer->body;
  }
}

// Three requests on one connection, none asking to close; the content-length must match the body,
// since that length is how the client finds where each answer ends.
TEST_F(ProxyServerTest, KeepAliveServesRequestsInTurn) {
  Connection connection(proxy_.port());
  ASSERT_TRUE(connection.connected());
  // No "connection: close", so the proxy keeps the connection open after each answer.
  const std::string health =
      fill("GET /kiv/health HTTP/1.1\r\nhost: {host}\r\nx-api-key: {key}\r\n\r\n", proxy_.port());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(connection.send(health));
    const auto raw = connection.read_answer();
    ASSERT_TRUE(raw);
    auto answer = parse_answer(*raw);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->headers["content-length"], std::to_string(answer->body.size()));
  }
}

// Requests sent in one go are answered in turn, the later ones from the bytes
// already read; a request that comes a few bytes at a time is read whole.
TEST_F(ProxyServerTest, RequestsSentTogetherOrInPiecesAreAnswered) {
  // The first two requests keep the connection alive; the last one asks to close, so read_to_end
  // returns once all three answers are written.
  const std::string health =
      fill("GET /kiv/health HTTP/1.1\r\nhost: {host}\r\nx-api-key: {key}\r\n\r\n", proxy_.port());
  const std::string last = fill(
      "GET /kiv/health HTTP/1.1\r\nhost: {host}\r\nx-api-key: {key}\r\nconnection: close\r\n\r\n", proxy_.port());
  // Counts status lines in everything read; the search resumes one byte past each hit, so
  // back-to-back answers are each counted once.
  const auto answers = [](const std::string& all) {
    std::size_t count = 0;
    for (std::size_t at = all.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
         at = all.find("HTTP/1.1 200 OK\r\n", at + 1)) {
      ++count;
    }
    return count;
  };
  {
    SCOPED_TRACE("together");
    Connection connection(proxy_.port());
    ASSERT_TRUE(connection.send(health + health + last));
    const auto all = connection.read_to_end();
    ASSERT_TRUE(all);
    EXPECT_EQ(answers(*all), 3u) << *all;
  }
  {
    SCOPED_TRACE("in pieces");
    Connection connection(proxy_.port());
    // Sends the last request in 7-byte pieces with 2 ms between them, so the head arrives over
    // many reads and the parser has to join them.
    for (std::size_t at = 0; at < last.size(); at += 7) {
      ASSERT_TRUE(connection.send(std::string_view(last).substr(at, 7)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto all = connection.read_to_end();
    ASSERT_TRUE(all);
    EXPECT_EQ(answers(*all), 1u) << *all;
  }
}

// 32 client threads send 20 requests each on their own keep-alive connection; any lost or wrong
// answer makes the count fall short of 640.
TEST_F(ProxyServerTest, ManyConnectionsAtOnce) {
  const std::string health =
      fill("GET /kiv/health HTTP/1.1\r\nhost: {host}\r\nx-api-key: {key}\r\n\r\n", proxy_.port());
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 32; ++c) {
    clients.emplace_back([&] {
      Connection connection(proxy_.port());
      // A thread stops at its first failed send or non-200 answer, so one failure leaves the
      // remaining requests of that connection uncounted.
      for (int i = 0; i < 20 && connection.send(health); ++i) {
        const auto raw = connection.read_answer();
        if (!raw || !raw->starts_with("HTTP/1.1 200 OK\r\n")) return;
        ++answered;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(answered.load(), 32 * 20);
}

TEST_F(ProxyServerTest, MalformedRequestsAreAnsweredOrClosedAndServingGoesOn) {
  struct Malformed {
    const char* name;
    std::string bytes;
    int status;  // 0: closed without an answer
  };
  // 70 KiB of header passes the 64 KiB head limit and gets 431; the HTTP/2 preface, a head cut off
  // mid-line and an empty request are closed without a word.
  const std::vector<Malformed> cases = {
      {"garbage request line", "\x16\x03\x01 hello there\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"oversized header", "GET / HTTP/1.1\r\nx-big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0},
      {"half-sent request", "GET /kiv/health HTTP/1.1\r\nhost: 127.0.0.1", 0},
      {"nothing at all", "", 0},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = round_trip(proxy_.port(), c.bytes);
    ASSERT_TRUE(raw) << "the proxy neither answered nor closed";
    // A status of 0 in the table means the proxy must close having written nothing at all.
    if (c.status == 0) {
      EXPECT_EQ(*raw, "");
    } else {
      auto answer = parse_answer(*raw);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->headers["content-type"], "application/json");
    }
  }
  // After all the malformed requests, a plain health request must still get 200, so none of them
  // took the server down.
  const auto health = send("GET", "/kiv/health", {"host: {host}", "x-api-key: {key}"});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// A refused request's body is read and dropped, but its framing can't make the
// proxy buffer without bound: a chunk line that never ends is cut off long
// before the client has sent it all.
TEST_F(ProxyServerTest, EndlessChunkLineIsCutOff) {
  // A chunk size followed by an extension that never ends its line, so the body's framing can't be
  // parsed and the proxy has to buffer the line.
  Connection connection(proxy_.port());
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(
      connection.send(fill("POST /other HTTP/1.1\r\nhost: {host}\r\nx-api-key: {key}\r\n"
                           "transfer-encoding: chunked\r\n\r\n1;ext=",
                           proxy_.port())));
  // One MiB per send (1 << 20 bytes), the size of the connection's read buffer.
  const std::string filler(1 << 20, 'a');
  int sent = 0;
  while (sent < 64 && connection.send(filler)) ++sent;
  // Fewer than 64 successful sends means the proxy dropped the connection (buffer_overflow) long
  // before taking 64 MiB; the health request after it must still be answered.
  EXPECT_LT(sent, 64) << "the proxy took 64 MiB of one chunk line";
  const auto health = send("GET", "/kiv/health", {"host: {host}", "x-api-key: {key}"});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// A client that sends its whole body before it reads anything (no Expect)
// still gets the 413: the proxy reads and drops the rest of the body instead
// of closing on it, which would reset the connection and lose the answer.
TEST_F(ProxyServerTest, OversizedBodySentWholeStillGetsThe413) {
  // One byte over kRequestBodyLimit, which the expected message gives as 32 MB.
  const std::size_t size = kRequestBodyLimit + 1;
  struct Case {
    const char* name;
    std::string framing;
    std::string body;
  };
  std::string chunked;
  // Splits the body into chunks of at most 1 MiB; a full piece writes the size line "100000\r\n"
  // and the last one writes the remainder in hex.
  for (std::size_t left = size; left > 0;) {
    const std::size_t piece = std::min<std::size_t>(left, 1 << 20);
    // A piece is at most 1 << 20, so its line is at most six hex digits plus CRLF and the
    // terminator, well within 16 bytes.
    char line[16];
    std::snprintf(line, sizeof line, "%zx\r\n", piece);
    chunked += line + std::string(piece, 'x') + "\r\n";
    left -= piece;
  }
  chunked += "0\r\n\r\n";
  const std::vector<Case> cases = {
      {"declared length", "content-length: " + std::to_string(size), std::string(size, 'x')},
      {"chunked", "transfer-encoding: chunked", std::move(chunked)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A raw socket, so the whole request can be pushed before anything is read, as the test's
    // opening comment describes.
    const kivtest::Socket socket = kivtest::connect_loopback(proxy_.port(), std::chrono::seconds(20));
    ASSERT_NE(socket, kivtest::kNoSocket);
    kivtest::set_send_limit(socket, std::chrono::seconds(20));
    const std::string request =
        fill("POST /v1/messages HTTP/1.1\r\nhost: {host}\r\nx-api-key: {key}\r\n", proxy_.port()) + c.framing +
        "\r\n\r\n" + c.body;
    // EXPECT rather than ASSERT, so a failed send still goes on to show which answer, if any, came
    // back.
    EXPECT_TRUE(kivtest::send_all(socket, request)) << "sending the request failed";
    std::string raw;
    char chunk[4096];
    // Reads until the peer closes or the receive fails, then parses whatever arrived.
    for (std::ptrdiff_t n; (n = kivtest::receive_some(socket, chunk)) > 0;)
      raw.append(chunk, static_cast<std::size_t>(n));
    kivtest::close_socket(socket);
    const auto answer = parse_answer(raw);
    ASSERT_TRUE(answer) << raw;
    EXPECT_EQ(answer->status, 413);
    EXPECT_NE(answer->body.find("The request is larger than 32 MB."), std::string::npos) << answer->body;
  }
}

// A body that stops arriving is answered 408 once it has sent nothing for the
// time-out (shortened here), while other connections are served meanwhile; a
// slow body that keeps coming is not cut.
TEST(ProxyBodyTimeoutTest, StalledBodyIsAnswered408AndOthersAreServed) {
  // Body time-out shortened to 300 ms through the test environment variable.
  RunningProxy proxy(test_config(), kivtest::free_port(), kTestLocalKey, {{"KIV_TEST_BODY_TIMEOUT_MS", "300"}});
  ASSERT_TRUE(proxy.listening());
  // Declares 10 body bytes, but the stalled connection sends only "hello", so 5 bytes never come.
  const std::string head = fill(
      "POST /v1/messages HTTP/1.1\r\nhost: {host}\r\nx-api-key: {key}\r\ncontent-length: 10\r\n\r\n", proxy.port());
  Connection stalled(proxy.port());
  const auto sent_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(stalled.send(head + "hello"));

  // A second connection is answered while the first waits out its body, so the wait holds up no
  // other connection.
  const auto health = round_trip(
      proxy.port(), fill("GET /kiv/health HTTP/1.1\r\nhost: {host}\r\nx-api-key: {key}\r\n\r\n", proxy.port()));
  ASSERT_TRUE(health);
  EXPECT_TRUE(health->starts_with("HTTP/1.1 200 OK\r\n")) << *health;

  const auto raw = stalled.read_to_end();
  ASSERT_TRUE(raw) << "no answer within 5 s";
  // The 408 must not come before the 300 ms time-out has passed since the partial body was sent.
  EXPECT_GE(std::chrono::steady_clock::now() - sent_at, std::chrono::milliseconds(300));
  const auto answer = parse_answer(*raw);
  ASSERT_TRUE(answer) << *raw;
  EXPECT_EQ(answer->status, 408);
  EXPECT_NE(
      answer->body.find(
          R"({"type":"error","error":{"type":"api_error","message":"kiv's proxy waited too long for the request's body."}})"),
      std::string::npos)
      << answer->body;
  // The connection is closed after the 408, since the rest of that body was never read.
  EXPECT_EQ(answer->headers.at("connection"), "close");

  // A byte every 100 ms: slower than the time-out in all, never stalled for it.
  Connection slow(proxy.port());
  ASSERT_TRUE(slow.send(head));
  // Ten bytes 100 ms apart take about a second in all, over the 300 ms time-out, but no single gap
  // reaches it, so the time-out counts silence, not total time.
  for (const char byte : std::string("0123456789")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(slow.send(std::string(1, byte)));
  }
  const auto slow_raw = slow.read_to_end();
  ASSERT_TRUE(slow_raw);
  const auto slow_answer = parse_answer(*slow_raw);
  ASSERT_TRUE(slow_answer) << *slow_raw;
  // Unpaired, so the forwarding answers that it has no credential.
  EXPECT_EQ(slow_answer->status, 401) << slow_answer->body;
}

// A harness that closes its side in the middle of a request's body: the
// close comes with the body's first bytes, and the proxy ends the connection
// at once, for a forwarded request and for one it answers itself, instead of
// waiting out the body's time-out (60 s for the drain of a refused request).
TEST(ProxyCutRequestTest, ABodyCutShortByTheHarnesssCloseEndsTheConnectionAtOnce) {
  // A 30 s body time-out, far past read_to_end's 5 s, so an answer in time proves the proxy did
  // not wait out that time-out.
  RunningProxy proxy(test_config(), kivtest::free_port(), kTestLocalKey, {{"KIV_TEST_BODY_TIMEOUT_MS", "30000"}});
  ASSERT_TRUE(proxy.listening());
  struct Case {
    const char* name;
    std::string_view key;
    std::string_view answer_start;  // empty: any answer, or none
  };
  // An empty answer_start matches any answer, or none, for the forwarded case; the wrong-key case
  // must begin with the gate's 401.
  const Case cases[] = {
      {"forwarded", kTestLocalKey, ""},
      {"refused for its key", "kiv-local-another", "HTTP/1.1 401 Unauthorized\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = fill(std::string("POST /v1/messages HTTP/1.1\r\nhost: {host}\r\nx-api-key: ") +
                                      std::string(c.key) + "\r\ncontent-length: 10\r\n\r\n",
                                  proxy.port());
    // The close must come before the proxy reads the bytes, which only
    // sometimes happens on the first try.
    for (int attempt = 0; attempt < 10; ++attempt) {
      Connection cut(proxy.port());
      ASSERT_TRUE(cut.send(head + "hello"));
      // Closes the sending side right after 5 of the 10 declared body bytes.
      cut.finish_sending();
      const auto raw = cut.read_to_end();
      ASSERT_TRUE(raw) << "the connection was still open after 5 s";
      EXPECT_TRUE(raw->starts_with(c.answer_start)) << *raw;
    }
  }
}

// A probe with the wrong key sees nothing, and a stop sent with the wrong key leaves the proxy
// running and still reporting its fingerprint.
TEST_F(ProxyServerTest, ProbeSeesThisProxyOnlyWithItsKey) {
  AppEnv env;
  env.env_snapshot["KIV_PROXY_PORT"] = std::to_string(proxy_.port());
  EXPECT_EQ(probe_proxy(env, Secret(kTestLocalKey)), std::string(kTestFingerprint));
  EXPECT_EQ(probe_proxy(env, Secret("kiv-local-another")), std::nullopt);
  stop_proxy(env, Secret("kiv-local-another"));
  EXPECT_EQ(probe_proxy(env, Secret(kTestLocalKey)), std::string(kTestFingerprint));
}

TEST(ProxyStopTest, StopsOnceAfterTheAnswersInFlight) {
  RunningProxy proxy;
  ASSERT_TRUE(proxy.listening());
  const std::string host = "127.0.0.1:" + std::to_string(proxy.port());
  // A request whose body is still coming in when the stop arrives.
  Connection busy(proxy.port());
  // A refused path with 5 of 10 body bytes sent, so when the stop arrives the body is still being
  // read and its answer is still owed.
  ASSERT_TRUE(busy.send("POST /elsewhere HTTP/1.1\r\nhost: " + host + "\r\nx-api-key: " + std::string(kTestLocalKey) +
                        "\r\ncontent-length: 10\r\n\r\nhello"));
  // An idle keep-alive connection, which the stop closes.
  Connection idle(proxy.port());
  ASSERT_TRUE(idle.connected());
  // Gives the proxy time to accept both connections before the stop arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  {
    const auto raw = round_trip(proxy.port(), proxy.stop_request());
    ASSERT_TRUE(raw);
    const auto answer = parse_answer(*raw);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 204);
    EXPECT_EQ(answer->body, "");
    // The stop's 204 carries no body, no length and no content type.
    EXPECT_EQ(answer->headers.count("content-length"), 0u);
    EXPECT_EQ(answer->headers.count("content-type"), 0u);
  }
  // The idle keep-alive connection is closed without a single byte.
  EXPECT_EQ(idle.read_to_end(), "");
  // The proxy must not finish stopping within 200 ms while the busy request still waits for its
  // body.
  EXPECT_FALSE(proxy.wait_stopped(std::chrono::milliseconds(200))) << "stopped before the busy answer";
  // "world" completes the 10 declared bytes; the request then gets the gate's 404, and only after
  // that can the proxy stop.
  ASSERT_TRUE(busy.send("world"));
  const auto raw = busy.read_to_end();
  ASSERT_TRUE(raw);
  const auto answer = parse_answer(*raw);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  // A successful Result holding an empty ProxyOutcome: an ordinary stop, with no run context to
  // restart with.
  const auto outcome = proxy.wait_stopped();
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome);
  EXPECT_FALSE(**outcome) << "an ordinary stop asks for no restart";
  // Once stopped, the port no longer accepts connections.
  EXPECT_FALSE(Connection(proxy.port()).connected());
}

// The drain after a stop is bounded (shortened here): a connection that never
// finishes its request is cut, and the proxy stops anyway.
TEST(ProxyStopTest, ConnectionsThatNeverFinishAreCutAfterTheDrain) {
  // Drain after a stop shortened to 300 ms.
  RunningProxy proxy(test_config(), kivtest::free_port(), kTestLocalKey, {{"KIV_TEST_DRAIN_MS", "300"}});
  ASSERT_TRUE(proxy.listening());
  Connection stuck(proxy.port());
  // Declares 10 body bytes and sends only 4 ("half"), and never sends the rest.
  ASSERT_TRUE(
      stuck.send(fill("PUT /elsewhere HTTP/1.1\r\nhost: {host}\r\nx-api-key: {key}\r\n"
                      "content-length: 10\r\n\r\nhalf",
                      proxy.port())));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto stopped = round_trip(proxy.port(), proxy.stop_request());
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->starts_with("HTTP/1.1 204 "));
  // Three seconds is well past the 300 ms drain, so a proxy that waited for the stuck body would
  // still be running.
  const auto outcome = proxy.wait_stopped(std::chrono::seconds(3));
  ASSERT_TRUE(outcome) << "still draining";
  EXPECT_TRUE(*outcome);
  // The stuck connection is cut without any answer.
  EXPECT_EQ(stuck.read_to_end(), "") << "the unfinished request got an answer";
}

// Transfers on both io threads end while the proxy stops: their upstream
// connections go back to the pools of contexts that are about to go, and the
// teardown must close each on its own thread before its context is destroyed
// (a sanitizer build sees any socket that outlives its context).
TEST(ProxyStopTest, TransfersEndingOnBothThreadsDuringTheStopAreClosedWithTheirContexts) {
  // A fixed clock; the credential's day is the period at this time, matching the env's fixed_now,
  // so the forwarding finds a credential for the current day.
  constexpr std::uint64_t kNow = 1'750'000'000;
  // Every upstream answer sends its head with content-length 4 at once and "done" only after 400
  // ms, so both transfers are still running when the stop comes at 150 ms.
  kivtest::HttpServer upstream([](const kivtest::HttpRequest&) {
    kivtest::Script script{kivtest::answer_head(200, {"content-length: 4"}),
                           {{std::chrono::milliseconds(400), "done"}}};
    return script;
  });
  const auto prepare = [&](AppEnv& env) {
    env.fixed_now = kNow;
    Config config = test_config(upstream.url());
    ASSERT_TRUE(save_pairing(env, new_device_key(), config));
    Credential credential;
    credential.plan = CredentialPlan::Chat;
    credential.day = period_number_at(kNow, CredentialPlan::Chat, 0);
    // A signature of the required size; its bytes are not checked in this test.
    credential.signature.assign(kTokenSignatureSize, 7);
    ASSERT_TRUE(keystore_set(env.keystore, kDayCredentialSecret, encode_credential_token(credential)));
  };
  RunningProxy proxy(test_config(upstream.url()), kivtest::free_port(), kTestLocalKey, {}, prepare);
  ASSERT_TRUE(proxy.listening());
  // Connections are dealt to the two contexts in turn: two in a row reach both.
  const std::string request = fill(
      "POST /v1/messages HTTP/1.1\r\nhost: {host}\r\nx-api-key: {key}\r\ncontent-length: 2\r\n\r\n{}", proxy.port());
  std::vector<std::unique_ptr<Connection>> harnesses;
  // Two connections in a row are dealt to the two io contexts in turn, so one transfer runs on
  // each thread.
  for (int i = 0; i < 2; ++i) {
    harnesses.push_back(std::make_unique<Connection>(proxy.port()));
    ASSERT_TRUE(harnesses.back()->send(request));
  }
  // 150 ms: past the moment the upstream heads arrive, well before the 400 ms delay ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const auto stopped = round_trip(proxy.port(), proxy.stop_request());
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->starts_with("HTTP/1.1 204 "));
  for (auto& harness : harnesses) {
    const auto raw = harness->read_to_end();
    ASSERT_TRUE(raw);
    const auto answer = parse_answer(*raw);
    ASSERT_TRUE(answer) << *raw;
    EXPECT_EQ(answer->status, 200);
    // The upstream framed "done" by length; the proxy writes its answer in chunks, with the
    // zero-size chunk at the end.
    EXPECT_EQ(answer->body, "4\r\ndone\r\n0\r\n\r\n") << "the whole answer, in chunks";
  }
  const auto outcome = proxy.wait_stopped();
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << outcome->error().text();
  EXPECT_FALSE(**outcome);
  // One upstream request per connection, none repeated.
  EXPECT_EQ(upstream.requests().size(), 2u);
  // Fails if the upstream still sees a connection open once the proxy has stopped.
  EXPECT_TRUE(upstream.peer_gone()) << "the pooled upstream connections were left open";
}

// stop_proxy_and_wait returns only once a probe no longer finds this proxy.
TEST(ProxyStopTest, StopAndWaitReturnsOnceTheProxyIsGone) {
  RunningProxy proxy;
  ASSERT_TRUE(proxy.listening());
  AppEnv env;
  env.env_snapshot["KIV_PROXY_PORT"] = std::to_string(proxy.port());
  stop_proxy_and_wait(env, Secret(kTestLocalKey));
  EXPECT_EQ(probe_proxy(env, Secret(kTestLocalKey)), std::nullopt);
  const auto outcome = proxy.wait_stopped(std::chrono::seconds(5));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
}

// StopNotification keeps one permit: notifications given before anyone waits collapse into one.
TEST(StopNotificationTest, StoresOnePermit) {
  boost::asio::io_context io;
  StopNotification stop(io.get_executor());
  stop.notify();
  stop.notify();
  int completed = 0;
  const auto waiter = [&]() -> boost::asio::awaitable<void> {
    co_await stop.wait();
    ++completed;
  };
  boost::asio::co_spawn(io, waiter(), boost::asio::detached);
  boost::asio::co_spawn(io, waiter(), boost::asio::detached);
  // Both waiters start; the single stored permit ends only one of them.
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(completed, 1) << "two notifications before the waits leave one permit";
  stop.notify();
  // restart clears the io_context's stopped state so that run_for can run the still-pending
  // waiter.
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(completed, 2) << "a notification ends a wait already pending";
}

// A second proxy on a port already taken ends at once with success and an empty outcome, while the
// first keeps answering with its fingerprint.
TEST(ProxyStartTest, TakenPortEndsAtOnceWithNothing) {
  RunningProxy first;
  ASSERT_TRUE(first.listening());
  RunningProxy second(test_config(), first.port());
  const auto outcome = second.wait_stopped(std::chrono::seconds(5));
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome);
  EXPECT_FALSE(**outcome);
  AppEnv env;
  env.env_snapshot["KIV_PROXY_PORT"] = std::to_string(first.port());
  EXPECT_EQ(probe_proxy(env, Secret(kTestLocalKey)), std::string(kTestFingerprint));
}

TEST(ProxyStartTest, ModelApiAddressWithAnotherSchemeIsRefusedBeforeBinding) {
  const std::uint16_t port = kivtest::free_port();
  RunningProxy proxy(test_config("HTTPS://api.example.com"), port);
  const auto outcome = proxy.wait_stopped(std::chrono::seconds(5));
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind, ErrorKind::Misconfigured);
  EXPECT_EQ(outcome->error().message, "the model API URL HTTPS://api.example.com must start with https://");
  EXPECT_FALSE(Connection(port).connected());
}

}  // namespace
