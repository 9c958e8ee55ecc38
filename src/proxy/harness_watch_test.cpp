// A harness that goes while its request waits on a silent model API: the
// proxy closes the model API transfer within a second or so and releases the
// request's count; a harness that sends its next request meanwhile is served.
#include "proxy/harness_watch.h"

#include <memory>

#include "proxy/forward_fixture.h"
#include "proxy/test_http.h"

namespace {

// A model API that reads one request, sends `sent` (nothing, a head and an
// event, part of a body) and then waits, as a model thinking, until its peer
// closes the connection; it notes when.
class SilentModelApi {
 public:
  explicit SilentModelApi(std::string sent)
      : sent_(std::move(sent)), server_(HttpServer::RawHandler([this](kivtest::Socket socket) { serve(socket); })) {}

  std::string url() const { return server_.url(); }
  bool got_request() const { return got_request_.load(); }
  // When the proxy closed its connection, once it has.
  std::optional<std::chrono::steady_clock::time_point> closed_at() const {
    std::lock_guard lock(mutex_);
    return closed_at_;
  }

 private:
  void serve(kivtest::Socket socket) {
    kivtest::set_receive_limit(socket, std::chrono::seconds(20));
    std::string request;
    char chunk[4096];
    // The proxy sends the body with its length; the test's bodies are "{}".
    while (request.find("\r\n\r\n{}") == std::string::npos) {
      const std::ptrdiff_t n = kivtest::receive_some(socket, chunk);
      if (n <= 0) return;
      request.append(chunk, static_cast<std::size_t>(n));
    }
    got_request_ = true;
    if (!sent_.empty() && !kivtest::send_all(socket, sent_)) return;
    while (kivtest::receive_some(socket, chunk) > 0) {
    }
    std::lock_guard lock(mutex_);
    closed_at_ = std::chrono::steady_clock::now();
  }

  std::string sent_;
  std::atomic<bool> got_request_{false};
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> closed_at_;
  HttpServer server_;  // last: its handlers end before the rest goes
};

// The forwarding fixture under a suite name of this file's own.
class HarnessWatchTest : public ForwardTest {};

constexpr std::string_view kRequest = "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-length: 2\r\n\r\n{}";

TEST_F(HarnessWatchTest, AHarnessThatLeavesWhileTheModelApiIsSilentEndsTheTransfer) {
  struct Case {
    const char* name;
    std::string sent;  // what the model API sends before it falls silent
  };
  const Case cases[] = {
      {"before the answer's head", ""},
      {"in a pause mid-stream", answer_head(200, {"Content-Type: text/event-stream", "Transfer-Encoding: chunked"}) +
                                    "6\r\nevent\n\r\n"},
      {"in a non-streamed answer", answer_head(200, {"Content-Length: 100"}) + "{\"partial\":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentModelApi api(c.sent);
    serve_for(api.url());
    state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
    auto harness = std::make_unique<test_http::Connection>(port_);
    ASSERT_TRUE(harness->send(kRequest));
    if (c.sent.empty()) {
      ASSERT_TRUE(eventually([&] { return api.got_request(); }));
    } else {
      char first[64];
      ASSERT_GT(kivtest::receive_some(harness->socket(), first), 0) << "the answer's start came through";
    }
    // The user presses Esc: the harness closes its connection.
    harness.reset();
    const auto left = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return api.closed_at().has_value(); })) << "the model API transfer stayed open";
    EXPECT_LT(*api.closed_at() - left, 2s);
    EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
  }
}

// A harness that sends its next request while the first waits: the watch
// leaves those bytes for the connection, and both are answered in order.
TEST_F(HarnessWatchTest, APipelinedRequestIsServedAfterTheOneThatWaited) {
  start([](const HttpRequest& r) {
    if (r.target == "/v1/slow") return Script{answer_head(200, {"Content-Length: 4"}), {{1200ms, "slow"}}};
    return fixed_answer(200, {}, "fast");
  });
  state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
  const std::string slow = "POST /v1/slow HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-length: 2\r\n\r\n{}";
  const std::string fast = "POST /v1/fast HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-length: 2\r\n\r\n{}";
  struct Case {
    const char* name;
    std::chrono::milliseconds between;  // 0: both in one write
  };
  for (const Case& c : {Case{"in the same write", 0ms}, Case{"once the first has waited a while", 700ms}}) {
    SCOPED_TRACE(c.name);
    test_http::Connection harness(port_);
    if (c.between == 0ms) {
      ASSERT_TRUE(harness.send(slow + fast));
    } else {
      ASSERT_TRUE(harness.send(slow));
      std::this_thread::sleep_for(c.between);
      ASSERT_TRUE(harness.send(fast));
    }
    // Both answers are chunked: read until the second one's last chunk.
    std::string answers;
    char chunk[4096];
    const auto ends = [&] {
      const std::size_t end = answers.find("0\r\n\r\n");
      return end != std::string::npos && answers.find("0\r\n\r\n", end + 1) != std::string::npos;
    };
    while (!ends()) {
      const std::ptrdiff_t n = kivtest::receive_some(harness.socket(), chunk);
      ASSERT_GT(n, 0) << "got only: " << answers;
      answers.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t first = answers.find("\r\nslow\r\n");
    const std::size_t second = answers.find("\r\nfast\r\n");
    ASSERT_NE(first, std::string::npos) << answers;
    ASSERT_NE(second, std::string::npos) << answers;
    EXPECT_LT(first, second);
  }
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
}

}  // namespace
