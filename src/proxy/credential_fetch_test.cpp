// The credential path when many requests need a credential at once: they
// share one fetch, a refusal by the model API costs one issuance, a failing
// relay is asked once for all of them, and a harness that leaves during the
// fetch sends nothing.
#include "proxy/credential_fetch.h"

#include "proxy/forward_fixture.h"
#include "proxy/test_http.h"

namespace {

// The forwarding fixture under a suite name of this file's own, with a paired
// computer whose relay is `relay_url`.
class CredentialFetchTest : public ForwardTest {
 protected:
  void pair_with(const std::string& relay_url) {
    computer_.emplace(relay_url);
    computer_->env.fixed_now = kNow;
    computer_->env.command_recorder = std::make_shared<CommandRecorder>();
    computer_->env.os_kind = OsKind::Linux;
    computer_->env.prefetch = false;
    serve_as(computer_->env);
  }
  // Sends each request on a harness of its own, all at once; the answers in order.
  std::vector<HarnessAnswer> send_at_once(std::size_t count) {
    std::vector<HarnessAnswer> answers(count);
    std::vector<std::thread> harnesses;
    for (std::size_t i = 0; i < count; ++i) harnesses.emplace_back([&, i] { answers[i] = send({}); });
    for (auto& harness : harnesses) harness.join();
    return answers;
  }

  std::optional<PairedComputer> computer_;
};

const FakeIssuerKey& issuer_key() {
  static const FakeIssuerKey key = FakeIssuerKey::generate();
  return key;
}

// A relay that issues credentials of the current period, slowly enough that
// every request needing one comes while the fetch runs.
void issue_now(FakeRelay& relay) {
  relay.issuer_keys = {issuer_key()};
  relay.listed = {{"chat", period_number_at(kNow, CredentialPlan::Chat, 0), false, 0}};
  relay.credential_delay = 500ms;
}

TEST_F(CredentialFetchTest, ARefusalOfManyRequestsInFlightCostsOneIssuance) {
  const std::string refused = token_at(CredentialPlan::Chat, 0);
  // The model API refuses the stored credential, and takes a while to say so,
  // so that every request is in flight before the first refusal.
  start([&](const HttpRequest& r) {
    if (r.values("authorization") == std::vector<std::string>{"Bearer " + refused}) {
      const std::string body = R"({"error":{"type":"invalid_credential"}})";
      return Script{answer_head(401, {"Content-Length: " + std::to_string(body.size())}), {{300ms, body}}};
    }
    return fixed_answer(200, {}, "ok");
  });
  FakeRelay relay;
  issue_now(relay);
  pair_with(relay.url());
  computer_->store(kDayCredentialSecret, refused);
  state_->credential_cache.replace(refused);

  for (const HarnessAnswer& answer : send_at_once(8)) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, "ok");
  }
  EXPECT_LE(relay.count("/v1/credentials"), 2) << "one refusal used up issuances";
  EXPECT_NE(computer_->stored(kDayCredentialSecret), refused);
}

TEST_F(CredentialFetchTest, AFailingRelayIsAskedOnceForEveryRequestWaiting) {
  // A relay that is down, slowly: each answer takes 300 ms.
  std::atomic<int> asked{0};
  std::atomic<int> at_once{0};
  std::atomic<int> most_at_once{0};
  HttpServer relay([&](const HttpRequest&) {
    ++asked;
    const int now = ++at_once;
    for (int seen = most_at_once.load(); now > seen && !most_at_once.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(300ms);
    --at_once;
    return Script::closing(
        kivtest::closing_answer(503, R"({"error":{"type":"unavailable","message":"The relay is down."}})"));
  });
  start([](const HttpRequest&) { return fixed_answer(200, {}, "ok"); });
  pair_with(relay.url());

  // Three waves of eight: the first meets the fetch, the second comes within
  // a second of its failure, the third after that.
  for (const auto pause : {0ms, 600ms, 1000ms}) {
    std::this_thread::sleep_for(pause);
    const auto sent = std::chrono::steady_clock::now();
    for (const HarnessAnswer& answer : send_at_once(8)) {
      EXPECT_EQ(answer.status, 503);
      EXPECT_NE(answer.body.find("kiv couldn't get today's credential"), std::string::npos) << answer.body;
      EXPECT_NE(answer.body.find("The relay is down."), std::string::npos) << answer.body;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s) << "a request waited behind other fetches";
  }
  EXPECT_EQ(most_at_once.load(), 1);
  EXPECT_LE(asked.load(), 3) << "the relay was asked for each request";
  EXPECT_TRUE(api_->requests().empty());
}

TEST_F(CredentialFetchTest, HarnessesThatLeaveDuringTheFetchSendNothing) {
  start([](const HttpRequest&) { return fixed_answer(200, {}, "ok"); });
  FakeRelay relay;
  issue_now(relay);
  relay.credential_delay = 1500ms;
  pair_with(relay.url());

  {
    std::vector<std::unique_ptr<test_http::Connection>> harnesses;
    for (int i = 0; i < 8; ++i) {
      harnesses.push_back(std::make_unique<test_http::Connection>(port_));
      ASSERT_TRUE(harnesses.back()->send(
          "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-length: 2\r\n\r\n{}"));
    }
    ASSERT_TRUE(eventually([&] { return in_flight() == 8; }));
    // They leave while the relay holds the issuance: on a slow (sanitizer)
    // build the fetch may take longer than any fixed pause to get there.
    ASSERT_TRUE(eventually([&] { return relay.count("/v1/credentials") == 1; })) << "the fetch didn't reach the relay";
  }
  // Their counts go while the fetch still runs; the fetch ends for nobody.
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
  EXPECT_EQ(relay.count("/v1/credentials"), 1);
  EXPECT_TRUE(eventually([&] { return state_->credential_cache.current() != nullptr; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(api_->requests().empty()) << "a request of a harness that had gone was sent";

  // The next request uses what was fetched.
  const HarnessAnswer answer = send({});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(relay.count("/v1/credentials"), 1);
  ASSERT_EQ(api_->requests().size(), 1u);
}

}  // namespace
