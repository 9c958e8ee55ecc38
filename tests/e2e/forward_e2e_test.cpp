// The proxy's main job as a harness sees it: `kiv token` starts the proxy,
// and requests reach kiv-sim's model API with the day's credential.
#include <gtest/gtest.h>

#include "forward_fixture.h"

namespace {

using namespace std::chrono_literals;
using e2e::HttpAnswer;
using e2e::HttpRequest;
using e2e::SimComputer;

// Each test pairs a computer with the sim, then runs `kiv token`. That starts the proxy and stores
// the local key that proxy() adds to every request.
class ForwardE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(computer.pair());
    auto token = computer.token();
    ASSERT_TRUE(e2e::exited_with(token, 0));
  }
  HttpAnswer message(std::vector<std::string> headers = {}, std::string body = "{\"model\":\"m\",\"max_tokens\":5}") {
    return computer.proxy({"POST", "/v1/messages", std::move(headers), std::move(body), {}});
  }
  // Changes how the sim answers /v1/messages. The fields are spliced into a JSON object, so they
  // must be valid JSON members.
  void switch_messages(const std::string& fields) {
    computer.sim("POST", "/sim/switch", "{\"path\":\"/v1/messages\"," + fields + "}");
  }
  bool echoed(const std::string& text) { return last_request().find(text) != std::string::npos; }
  std::string last_request() { return computer.sim("GET", "/sim/last-request?path=/v1/messages"); }

  SimComputer computer;
};

TEST_F(ForwardE2e, ForwardsWithTheDaysCredential) {
  HttpAnswer answer = message();
  EXPECT_EQ(answer.status, 200) << answer.body;
  // The proxy marks its answers with x-kiv-proxy: 1. No content-length means the proxy passed the
  // body on without a fixed length.
  EXPECT_EQ(answer.values("x-kiv-proxy"), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(answer.values("content-length").empty());
  EXPECT_NE(answer.body.find("\"model\":\"m\""), std::string::npos) << answer.body;
  EXPECT_TRUE(answer.complete);
}

TEST_F(ForwardE2e, HeadersInBothDirections) {
  switch_messages(
      "\"echo\":true,\"headers\":[[\"set-cookie\",\"a=1\"],[\"set-cookie\",\"b=2\"],[\"x-kiv-proxy\",\"7\"],"
      "[\"keep-alive\",\"timeout=9\"]]");
  // The harness sends a wrong local bearer, hop-by-hop and private headers, and a repeated header.
  // The real local key goes separately, in the x-api-key that proxy() adds.
  HttpAnswer answer =
      message({"authorization: Bearer kiv-local-wrong", "cookie: secret=1",
               "proxy-authorization: Basic eA==", "te: trailers", "upgrade: websocket", "keep-alive: timeout=1",
               "user-agent: claude-cli/2.0", "accept-encoding: gzip", "x-rep: 1", "x-rep: 2"});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string sent = answer.body;  // the echo: what the model API received
  // None of these may reach the model API: hop-by-hop headers, cookies, proxy credentials, the
  // local x-api-key, or any value containing the local key prefix.
  for (const char* dropped : {"\"cookie\"", "\"proxy-authorization\"", "\"te\"", "\"upgrade\"", "\"keep-alive\"",
                              "\"x-api-key\"", "kiv-local"}) {
    SCOPED_TRACE(dropped);
    EXPECT_EQ(sent.find(dropped), std::string::npos) << sent;
  }
  // The authorization is replaced by the day's credential. Other headers pass unchanged, and
  // repeated ones keep their order.
  EXPECT_NE(sent.find("[\"authorization\",\"Bearer kiv1."), std::string::npos) << sent;
  EXPECT_NE(sent.find("[\"user-agent\",\"claude-cli/2.0\"]"), std::string::npos) << sent;
  EXPECT_NE(sent.find("[\"accept-encoding\",\"gzip\"]"), std::string::npos) << sent;
  EXPECT_NE(sent.find("[\"x-rep\",\"1\"],[\"x-rep\",\"2\"]"), std::string::npos) << sent;
  // Both upstream set-cookie lines come back. The sim's own x-kiv-proxy value 7 is replaced by 1,
  // and its keep-alive is dropped.
  EXPECT_EQ(answer.values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(answer.values("x-kiv-proxy"), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(answer.values("keep-alive").empty());
}

TEST_F(ForwardE2e, CompressedAnswerPassesByteForByte) {
  // The gzip of "hello\n", sent as the model API's body.
  const std::string gzip(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\xe7\x02\x00\x20\x30\x3a\x36\x06"
      "\x00\x00\x00",
      26);
  // The sim sends a fixed compressed body marked content-encoding gzip. The proxy must pass it on
  // exactly as the bytes above, without decompressing it.
  switch_messages(
      "\"status\":200,\"body_base64\":\"H4sIAAAAAAAAA8tIzcnJ5wIAIDA6NgYAAAA=\",\"content_type\":\"text/plain\","
      "\"headers\":[[\"content-encoding\",\"gzip\"]]");
  HttpAnswer answer = message({"accept-encoding: gzip"});
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, gzip);
  EXPECT_EQ(answer.values("content-encoding"), (std::vector<std::string>{"gzip"}));
}

TEST_F(ForwardE2e, BodyLimit) {
  switch_messages("\"echo\":true");
  struct Case {
    const char* name;
    std::size_t size;
    int status;
  };
  // 32 MiB is 33554432 bytes and the limit is inclusive. One byte more gets 413, and the sim never
  // sees that request.
  const Case cases[] = {{"exactly 32 MiB", 33554432, 200}, {"one byte more", 33554433, 413}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = computer.count("/v1/messages");
    HttpAnswer answer = message({}, std::string(c.size, ' '));
    EXPECT_EQ(answer.status, c.status) << answer.body.substr(0, 200);
    if (c.status == 200) {
      // The echo reports how many body bytes the sim received, which must be the full 32 MiB.
      EXPECT_NE(answer.body.find("\"body_length\":33554432"), std::string::npos) << answer.body;
      EXPECT_EQ(computer.count("/v1/messages"), before + 1);
    } else {
      EXPECT_NE(answer.body.find("\"request_too_large\""), std::string::npos);
      EXPECT_EQ(computer.count("/v1/messages"), before);
    }
  }
}

TEST_F(ForwardE2e, RetryAfterInvalidCredential) {
  struct Case {
    const char* name;
    std::string switch_fields;
    int status;
    int model_requests;
    int fetches;  // credentials issued by the relay during the request
  };
  // A refusal marked invalid_credential makes the proxy fetch one fresh credential and retry once.
  // If the retry is refused too, the 401 is passed on. A 401 for another reason is neither retried
  // nor followed by a fetch.
  const Case cases[] = {
      {"refused once, then served with a fresh credential", "\"invalid_credential\":true,\"times\":1", 200, 2, 1},
      {"refused every time: one retry only", "\"invalid_credential\":true", 401, 2, 1},
      {"a 401 for another reason is not retried",
       "\"status\":401,\"type\":\"authentication_error\",\"message\":\"key expired\",\"times\":1", 401, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    computer.sim("POST", "/sim/reset");
    // This warm-up fills the proxy's credential cache. After the counts are reset, they show only
    // the requests and fetches caused by the refusal.
    ASSERT_EQ(message().status, 200);  // the proxy's cache now holds the current credential
    switch_messages(c.switch_fields);
    computer.sim("POST", "/sim/reset-counts");
    HttpAnswer answer = message();
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.values("x-kiv-proxy"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(computer.count("/v1/messages"), c.model_requests);
    EXPECT_EQ(computer.count("/v1/credentials"), c.fetches);
  }
}

TEST_F(ForwardE2e, EventsArriveAsTheyAreSent) {
  switch_messages("\"events\":4,\"interval_ms\":200");
  HttpAnswer answer = message({}, "{\"model\":\"m\",\"max_tokens\":5,\"stream\":true}");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.values("content-type"), (std::vector<std::string>{"text/event-stream"}));
  EXPECT_TRUE(answer.complete);
  // Each text delta is preceded by a 200 ms pause, so the deltas' events
  // must arrive spread out, not all at the end.
  ASSERT_GE(answer.event_times.size(), 5u);
  const auto first = answer.event_times.front();
  const auto last = answer.event_times.back();
  EXPECT_GE(last - first, 600ms);
  int spaced = 0;
  for (std::size_t i = 1; i < answer.event_times.size(); ++i) {
    if (answer.event_times[i] - answer.event_times[i - 1] >= 150ms) ++spaced;
  }
  EXPECT_GE(spaced, 3) << "events were held back and sent together";
}

TEST_F(ForwardE2e, HarnessHangingUpDoesNotHurtTheProxy) {
  switch_messages("\"events\":50,\"interval_ms\":50,\"times\":1");
  HttpRequest request{"POST", "/v1/messages", {}, "{\"model\":\"m\",\"stream\":true}", {}};
  // Reading stops once ten body bytes have arrived, hanging up mid-stream. Because "times":1
  // limits the slow stream to this one request, the next request gets a normal answer, which shows
  // the proxy survived.
  request.keep_reading = [](const std::string& body) { return body.size() < 10; };
  HttpAnswer cut = computer.proxy(request);
  EXPECT_EQ(cut.status, 200);
  EXPECT_FALSE(cut.complete);
  HttpAnswer next = message();
  EXPECT_EQ(next.status, 200);
}

TEST_F(ForwardE2e, StreamBrokenOffUpstreamEndsTheAnswerEarly) {
  // The sim breaks off after two events. The proxy must not mark its answer as properly ended, so
  // complete stays false.
  switch_messages("\"events\":5,\"drop_after\":2,\"times\":1");
  HttpAnswer answer = message({}, "{\"model\":\"m\",\"stream\":true}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_FALSE(answer.complete);
}

TEST_F(ForwardE2e, NotPairedAnswers401AndStopsTheProxy) {
  ASSERT_EQ(message().status, 200);
  // Removing config.json unpairs the computer. The cached credential keeps working until the sim
  // refuses it.
  std::filesystem::remove(computer.dir() / "config" / "config.json");
  // The model API refuses the cached credential; the forced fetch then finds
  // the computer no longer paired.
  switch_messages("\"invalid_credential\":true");
  HttpAnswer answer = message();
  EXPECT_EQ(answer.status, 401);
  EXPECT_NE(answer.body.find("kiv couldn't get today's credential"), std::string::npos) << answer.body;
  bool stopped = false;
  // Polls /kiv/health up to 100 times, 50 ms apart, for about five seconds. Status 0 means no
  // answer could be read, which is taken as the proxy having exited.
  for (int i = 0; i < 100 && !stopped; ++i) {
    stopped = e2e::http_call(computer.port(), {"GET", "/kiv/health", {}, "", {}}).status == 0;
    if (!stopped) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(stopped) << "the proxy still answers";
}

}  // namespace
