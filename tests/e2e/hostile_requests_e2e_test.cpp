// Requests built to slip past the proxy's gate or to frame a second request
// inside the first, sent as raw bytes: each is answered once, and the model
// API (kiv-sim, which records what it receives) sees nothing it shouldn't.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "forward_fixture.h"

namespace {

using e2e::SimComputer;

// Sends the bytes, ends the sending side and reads everything until the close.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  // connect_loopback gives a negative value when it can't connect; the empty string returned then
  // makes status_of give 0 and answers_in give 0, so every check of that case fails.
  const int fd = kivtest::connect_loopback(port, std::chrono::seconds(10));
  if (fd < 0) return "";
  // A partial send moves on from the offset it reached; a send that returns 0 or less stops the
  // loop and leaves the rest unsent.
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The sending side is already shut at this point, so the proxy sees the end of the request
  // bytes; it is read until the proxy closes.
  std::string all;
  char chunk[4096];
  // Reads until recv returns 0 (closed) or an error. Any answer the proxy gave to a second request
  // framed in the first lands in `all` too.
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) all.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return all;
}

// Counts status lines: one if the reply starts with "HTTP/1.", plus each later "HTTP/1." right
// after a CRLF. The search goes on at at + 2, past the CRLF it matched.
int answers_in(const std::string& raw) {
  int count = raw.starts_with("HTTP/1.") ? 1 : 0;
  for (std::size_t at = raw.find("\r\nHTTP/1."); at != std::string::npos; at = raw.find("\r\nHTTP/1.", at + 2)) {
    ++count;
  }
  return count;
}

// In "HTTP/1.1 400 Bad Request" the characters 9 to 11 are "400". A reply shorter than 12 bytes,
// such as the empty one from a failed connect, gives 0.
int status_of(const std::string& raw) { return raw.size() >= 12 ? std::stoi(raw.substr(9, 3)) : 0; }

// One crafted request with the status and body text its single answer must have.
struct HostileCase {
  // Shown by SCOPED_TRACE, so a failure names its case.
  const char* name;
  std::string bytes;  // "{host}" stands for 127.0.0.1:port, "{key}" for the local key
  int status;
  std::string body_part;  // found in the answer
};

std::string fill(std::string text, std::uint16_t port, const std::string& key) {
  const auto replace = [&](std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  replace("{host}", "127.0.0.1:" + std::to_string(port));
  replace("{key}", key);
  return text;
}

// The proxy answers at the gate for bad paths, bad framing and foreign hosts. The two acceptable
// requests reach kiv-sim, and only at their own paths.
TEST(HostileRequestsE2e, RefusedOrDispatchedByPathAndTheModelApiSeesOnlyWhatItShould) {
  SimComputer computer;
  ASSERT_TRUE(computer.pair());
  ASSERT_TRUE(e2e::exited_with(computer.token(), 0));
  // One ordinary request first, so the credential is cached and the counts
  // below hold only what the cases caused.
  ASSERT_EQ(computer.proxy({"POST", "/v1/messages", {}, R"({"model":"m","max_tokens":5})", {}}).status, 200);
  // Clears the counts left by the warm-up request, so the final count holds only requests the
  // cases caused.
  computer.sim("POST", "/sim/reset-counts");

  const std::string auth = "host: {host}\r\nx-api-key: {key}\r\n";
  const std::string message = R"({"model":"m","max_tokens":5})";
  // The message is 28 bytes, so this is "content-length: 28", the blank line, then the body.
  const std::string with_message = "content-length: " + std::to_string(message.size()) + "\r\n\r\n" + message;
  // A whole second request, hidden where the first one's body would be.
  const std::string smuggled = "POST /v1/smuggled HTTP/1.1\r\n" + auth + "content-length: 0\r\n\r\n";
  // The common tail of the 400 message for "." and ".." path segments.
  const std::string dots = "segments in a request's path.";
  // Where `smuggled` follows the first request's framing, answers_in must still be 1: the proxy
  // answers the first request and never reads the hidden one as a request of its own.
  const std::vector<HostileCase> cases = {
      {"dot-dot out of /v1/", "GET /v1/../admin HTTP/1.1\r\n" + auth + "\r\n", 400, dots},
      {"dot, then dot-dot to a control path", "GET /v1/./../kiv/health HTTP/1.1\r\n" + auth + "\r\n", 400, dots},
      {"percent-encoded dot-dot", "GET /v1/%2e%2E/admin HTTP/1.1\r\n" + auth + "\r\n", 400, dots},
      {"half-encoded dot-dot", "GET /v1/.%2e/kiv/stop HTTP/1.1\r\n" + auth + "\r\n", 400, dots},
      {"a single dot", "POST /v1/./messages HTTP/1.1\r\n" + auth + with_message, 400, dots},
      {"dot-dot at the end", "GET /v1/models/.. HTTP/1.1\r\n" + auth + "\r\n", 400, dots},
      {"dots in the query are the query's", "GET /v1/models?next=/../admin HTTP/1.1\r\n" + auth + "\r\n", 404,
       "not_found"},
      {"absolute form to the health path", "GET http://{host}/kiv/health HTTP/1.1\r\n" + auth + "\r\n", 200,
       "{\"kiv\":\""},
      {"absolute form forwarded by its path", "POST http://{host}/v1/messages HTTP/1.1\r\n" + auth + with_message, 200,
       "\"model\":\"m\""},
      {"absolute form naming another host", "POST http://evil.example/v1/messages HTTP/1.1\r\n" + auth + with_message,
       403, "kiv's proxy only answers at"},
      {"absolute form with a dot-dot", "GET http://{host}/v1/../kiv/health HTTP/1.1\r\n" + auth + "\r\n", 400, dots},
      {"absolute form of another scheme", "GET ftp://{host}/v1/models HTTP/1.1\r\n" + auth + "\r\n", 400,
       "couldn't read this request"},
      {"chunked, then identity",
       "POST /v1/messages HTTP/1.1\r\n" + auth + "transfer-encoding: chunked, identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
           smuggled,
       400, "last transfer coding isn't chunked"},
      {"identity alone", "POST /v1/messages HTTP/1.1\r\n" + auth + "transfer-encoding: identity\r\n\r\n" + smuggled,
       400, "last transfer coding isn't chunked"},
      {"gzip alone", "POST /v1/messages HTTP/1.1\r\n" + auth + "transfer-encoding: gzip\r\n\r\n" + smuggled, 400,
       "last transfer coding isn't chunked"},
      {"gzip with a content-length",
       "POST /v1/messages HTTP/1.1\r\n" + auth +
           "transfer-encoding: gzip\r\ncontent-length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
       400, "last transfer coding isn't chunked"},
      {"gzip, then chunked",
       "POST /v1/messages HTTP/1.1\r\n" + auth +
           "transfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       501, "only accepts the chunked transfer coding"},
      {"chunked in an HTTP/1.0 request",
       "POST /v1/messages HTTP/1.0\r\n" + auth + "transfer-encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400,
       "Transfer-Encoding in an HTTP/1.0 request"},
      {"two hosts, this proxy's first",
       "POST /v1/messages HTTP/1.1\r\nhost: {host}\r\nhost: evil.example\r\nx-api-key: {key}\r\n" + with_message, 400,
       "more than one Host header"},
      {"the same host twice",
       "GET /v1/models HTTP/1.1\r\nhost: {host}\r\nhost: {host}\r\nx-api-key: {key}\r\n\r\n" + smuggled, 400,
       "more than one Host header"},
  };
  // Each case gets its own connection, which raw_exchange closes after reading.
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = raw_exchange(computer.port(), fill(c.bytes, computer.port(), computer.key()));
    EXPECT_EQ(status_of(raw), c.status) << raw;
    EXPECT_NE(raw.find(c.body_part), std::string::npos) << raw;
    // A second answer would mean the proxy took the bytes after the first request as a request of
    // its own.
    EXPECT_EQ(answers_in(raw), 1) << raw;
  }

  // The model API got the two requests that were its to get, each at the
  // path the gate dispatched by, and nothing else.
  EXPECT_EQ(computer.sim("GET", "/sim/counts"), R"({"/v1/messages":1,"/v1/models":1})");
  // The absolute-form POST must reach kiv-sim with the origin-form target, not the full URL.
  const std::string forwarded = computer.sim("GET", "/sim/last-request?path=/v1/messages");
  EXPECT_NE(forwarded.find(R"("target":"/v1/messages")"), std::string::npos) << forwarded;
  const std::string query = computer.sim("GET", "/sim/last-request?path=/v1/models");
  // The query is passed on unchanged, dot-dot included, because only path segments are checked.
  EXPECT_NE(query.find(R"("target":"/v1/models?next=/../admin")"), std::string::npos) << query;
}

}  // namespace
