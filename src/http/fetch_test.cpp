/*
 * Exercises HttpFetcher against local test servers. A fetcher keeps its connection between calls
 * and returns any status as an answer. Each failure lands on the expected stage, with the head's
 * status whenever a head had come. A fetcher that timed out still serves the next request, and
 * names under localhost reach this machine.
 */
#include "http/fetch.h"

#include <gtest/gtest.h>

#include "testing/http_server.h"
#include "testing/ports.h"

using namespace std::chrono_literals;

namespace {

using kivtest::answer_head;
using kivtest::fixed_answer;
using kivtest::HttpServer;
using kivtest::Script;

// Builds a fetcher or ends the test, since value() throws when make fails.
HttpFetcher fetcher(HttpClientOptions options = {}) { return HttpFetcher::make(std::move(options)).value(); }

TEST(FetchTest, WholeAnswerAndConnectionKeptBetweenCalls) {
  HttpServer server([](const kivtest::HttpRequest& r) {
    // Echoes the method and body and adds one header, so a test can check what was sent and look
    // the header up without regard to case.
    return fixed_answer(r.target == "/missing" ? 404 : 200, {"Retry-After: 5"}, r.method + " " + r.body);
  });
  HttpFetcher f = fetcher();
  Fetched first = f.fetch(
      {.method = "POST", .url = server.url("/v1/x"), .headers = {{"content-type", "application/json"}}, .body = "{}"});
  ASSERT_TRUE(first) << first.error().cause.innermost();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "POST {}");
  EXPECT_EQ(first->header("retry-after").value_or(""), "5");
  Fetched second = f.fetch({.url = server.url("/missing")});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 404);  // any status is an answer
  EXPECT_EQ(second->body, "GET ");
  // One connection for both calls shows that the second call reused the kept-alive one.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests().at(0).values("content-type"), (std::vector<std::string>{"application/json"}));
  EXPECT_EQ(server.requests().at(0).values("user-agent"), (std::vector<std::string>{"kiv/0.1.5"}));
}

TEST(FetchTest, Failures) {
  HttpServer silent([](const kivtest::HttpRequest&) { return Script{"", {{60s, ""}}}; });
  HttpServer slow_body([](const kivtest::HttpRequest&) {
    return Script{answer_head(200, {"Content-Length: 10"}), {{0ms, "12345"}, {60s, "67890"}}};
  });
  HttpServer cut([](const kivtest::HttpRequest&) {
    return Script{answer_head(200, {"Content-Length: 10"}), {{0ms, "12345"}}, true};
  });
  HttpServer big([](const kivtest::HttpRequest&) { return fixed_answer(200, {}, std::string(1001, 'x')); });
  // The port is taken to be unused, so the "refused" case connects to nothing.
  const std::string closed = "http://127.0.0.1:" + std::to_string(kivtest::free_port()) + "/";
  struct Case {
    const char* name;
    FetchRequest request;
    HttpClientOptions options;
    HttpFailure::Stage stage;
    std::string innermost;
    std::optional<std::uint16_t> status;  // the head had come
    bool too_large;
  };
  // In the "no body in time" case, the 10s timeout stops mattering once the head is in, and the
  // 200ms body_timeout decides. An empty innermost skips that check. status is set only where the
  // head had come before the failure.
  const Case cases[] = {
      {"refused", {.url = closed}, {}, HttpFailure::Stage::Connect, "Connection refused", std::nullopt, false},
      {"unknown host",
       {.url = "http://kiv-no-such-host.invalid/"},
       {},
       HttpFailure::Stage::Connect,
       "Host not found",
       std::nullopt,
       false},
      {"no head in time",
       {.url = silent.url("/"), .timeout = 200ms},
       {},
       HttpFailure::Stage::TimedOut,
       "timed out",
       std::nullopt,
       false},
      {"no body in time",
       {.url = slow_body.url("/"), .timeout = 10s, .body_timeout = 200ms},
       {},
       HttpFailure::Stage::TimedOut,
       "timed out",
       200,
       false},
      {"body cut", {.url = cut.url("/")}, {}, HttpFailure::Stage::Other, "", 200, false},
      {"body too large", {.url = big.url("/"), .max_body = 1000}, {}, HttpFailure::Stage::Other, "", 200, true},
      {"header with a line break",
       {.url = big.url("/"), .headers = {{"X-Bad", "a\r\nInjected: 1"}}},
       {},
       HttpFailure::Stage::Request,
       "invalid HTTP header value for x-bad",
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fetcher for each case, so no connection or torn-down state carries over from one case
    // to the next.
    Fetched got = fetcher(c.options).fetch(c.request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().cause.stage, c.stage);
    if (!c.innermost.empty()) {
      EXPECT_EQ(got.error().cause.innermost(), c.innermost);
    }
    // Every failure carries some innermost text, even where its exact words are not checked.
    EXPECT_FALSE(got.error().cause.innermost().empty());
    EXPECT_EQ(got.error().status, c.status);
    EXPECT_EQ(got.error().too_large, c.too_large);
  }
  // The bad-header case targets the big server; one request in total there means only the
  // too-large case reached it, so the bad header was rejected before anything was sent.
  EXPECT_TRUE(big.requests().size() == 1) << "a bad header was sent";
}

TEST(FetchTest, TimedOutFetcherServesTheNextRequest) {
  HttpServer server([](const kivtest::HttpRequest& r) {
    // /stall answers nothing in time, so the 100ms fetch below times out and its fetcher tears
    // down its client.
    if (r.target == "/stall") return Script{"", {{60s, ""}}};
    return fixed_answer(200, {}, "fine");
  });
  HttpFetcher f = fetcher();
  ASSERT_FALSE(f.fetch({.url = server.url("/stall"), .timeout = 100ms}));
  // This succeeds only because fetch rebuilds the client and io_context after the timeout.
  Fetched next = f.fetch({.url = server.url("/next")});
  ASSERT_TRUE(next) << next.error().cause.innermost();
  EXPECT_EQ(next->body, "fine");
}

}  // namespace

namespace {

TEST(FetchTest, NamesUnderLocalhostAreThisMachine) {
  HttpServer server([](const kivtest::HttpRequest&) { return fixed_answer(200, {}, "here"); });
  // The Host header still carries the name, while the connection goes to the loopback server.
  Fetched got = fetcher().fetch({.url = "http://relay.localhost:" + std::to_string(server.port()) + "/"});
  ASSERT_TRUE(got) << got.error().cause.innermost();
  EXPECT_EQ(got->body, "here");
  EXPECT_EQ(server.requests().at(0).values("host"),
            (std::vector<std::string>{"relay.localhost:" + std::to_string(server.port())}));
}

}  // namespace
