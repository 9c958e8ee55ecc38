/*
 * Tests relay_api and relay_send against a local HTTP server. It checks the exact JSON bodies,
 * each endpoint's error mapping, removal results, unreadable success bodies, and the replay retry
 * loop: pause bounds, fresh timestamps per send, the retry limit, and the answers that are not
 * retried. CannedRelay serves queued answers in order and then a fixed one, each on a closing
 * connection. Tests build a fresh RelayClient per case and read server.requests() for what was
 * sent and when it arrived.
 */
#include "relay/relay_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>

#include "relay/account_page.h"
#include "relay/credential_cache.h"
#include "relay/relay_fixture.h"
#include "testing/http_server.h"

// Table rows leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;

// Every byte set to 3 gives the same key on each run; the from_seed result is dereferenced
// directly.
DeviceKey test_key() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(3);
  return std::move(*DeviceKey::from_seed(seed));
}

// A relay stand-in that gives the answers queued by `then` first, in order,
// and every later request the answer last set.
struct CannedRelay {
  // The server's handler and the test's set and then calls all lock this, so answers can change
  // while the server is handling requests.
  std::mutex mutex;
  std::deque<std::string> queued;
  // Until set is called, unqueued requests get a 200 with an empty object.
  std::string answer = kivtest::closing_answer(200, "{}");
  kivtest::HttpServer server{[this](const kivtest::HttpRequest&) {
    std::lock_guard lock(mutex);
    // Queued answers are used first-in first-out; once the queue is empty, every request gets the
    // last answer set.
    if (queued.empty()) return kivtest::Script::closing(answer);
    std::string next = std::move(queued.front());
    queued.pop_front();
    return kivtest::Script::closing(next);
  }};
  void set(std::string a) {
    std::lock_guard lock(mutex);
    answer = std::move(a);
  }
  void then(std::string a) {
    std::lock_guard lock(mutex);
    queued.push_back(std::move(a));
  }
  // Every call makes a new client with a 5 s time-out and dereferences its result.
  RelayClient client() { return std::move(*relay_client(server.url(), 5s)); }
};

// Builds the ApiError shape by concatenation with no escaping, so type and message must contain no
// quotation marks or backslashes.
std::string api_error(std::string_view type, std::string_view message) {
  return "{\"error\":{\"type\":\"" + std::string(type) + "\",\"message\":\"" + std::string(message) + "\"}}";
}

// Returns the text between ",ts=" and the next comma in the raw head, or "" when there is no
// ",ts=". For ",ts=123,sig=x" it gives "123". If no comma follows, find returns npos and substr
// takes the rest of the head.
std::string ts_of(const std::string& head) {
  auto at = head.find(",ts=");
  if (at == std::string::npos) return "";
  return head.substr(at + 4, head.find(',', at + 4) - at - 4);
}

}  // namespace

TEST(RelayBodies, PairRequestIsCompactWithKeysInOrder) {
  struct Case {
    const char* name;
    std::string device_name;
    std::string want_name;
  };
  const Case cases[] = {
      {"blanks and an apostrophe stay as they are", "kiv on Bob's laptop", "kiv on Bob's laptop"},
      {"quotation mark and line feed are escaped", "a\"b\nc\\d", "a\\\"b\\nc\\\\d"},
      {"other control bytes as lowercase \\u00xx", std::string("x\x01y\x1f", 4), "x\\u0001y\\u001f"},
      {"non-ASCII unchanged", "kiv on Zoë", "kiv on Zoë"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairRequest request{"ABCD1234", PairDevice{"PUBKEY", c.device_name, DeviceKind::Tool}};
    EXPECT_EQ(pair_request_json(request), "{\"code\":\"ABCD1234\",\"device\":{\"public_key\":\"PUBKEY\",\"name\":\"" +
                                              c.want_name + "\",\"kind\":\"tool\"}}");
  }
}

// adult appears only when true, and the largest 32-bit day is written as an unsigned number.
TEST(RelayBodies, CredentialRequestHasAdultOnlyWhenTrue) {
  EXPECT_EQ(credential_request_json({CredentialPlan::Chat, false, 20000, "Qm"}),
            "{\"plan\":\"chat\",\"day\":20000,\"blind_message\":\"Qm\"}");
  EXPECT_EQ(credential_request_json({CredentialPlan::Agent, true, 0, "x"}),
            "{\"plan\":\"agent\",\"adult\":true,\"day\":0,\"blind_message\":\"x\"}");
  EXPECT_EQ(credential_request_json({CredentialPlan::Day, false, 4294967295u, ""}),
            "{\"plan\":\"day\",\"day\":4294967295,\"blind_message\":\"\"}");
}

// Rows that omit relay_status or wait expect 0 and no wait. For example, "account 403 empty body"
// has no ApiError, so the message is the phrase "Forbidden". 403 is neither 401 nor 402, so the
// result is a refusal carrying 403.
TEST(RelayErrors, EachEndpointMapsErrorAnswersByItsRule) {
  enum class Endpoint { Pair, Account, Keys, Credentials, Remove };
  struct Case {
    const char* name;
    Endpoint endpoint;
    int status;
    std::string body;
    std::string headers;
    ErrorKind kind;
    std::string message;
    std::uint16_t relay_status = 0;
    std::optional<std::uint64_t> wait;
  };
  const Case cases[] = {
      {"account 401 empty body", Endpoint::Account, 401, "", "", ErrorKind::DeviceRemoved, ""},
      {"account 403 empty body", Endpoint::Account, 403, "", "", ErrorKind::RelayRefused, "Forbidden", 403},
      {"account 599 without a reason phrase", Endpoint::Account, 599, "", "", ErrorKind::RelayRefused, "error", 599},
      {"account 503 banned: the type wins", Endpoint::Account, 503, api_error("banned", "x"), "",
       ErrorKind::AccountSuspended, ""},
      {"account wrong_day carries the message", Endpoint::Account, 400, api_error("wrong_day", "day 5 is over."), "",
       ErrorKind::WrongDay, "day 5 is over."},
      {"account clock_skew", Endpoint::Account, 400, api_error("clock_skew", "x"), "", ErrorKind::ClockSkew, ""},
      {"account bad_signature", Endpoint::Account, 403, api_error("bad_signature", "x"), "", ErrorKind::DeviceRemoved,
       ""},
      {"account device_expired", Endpoint::Account, 410, api_error("device_expired", "x"), "", ErrorKind::DeviceRemoved,
       ""},
      {"types compare case-sensitively", Endpoint::Account, 500, api_error("Banned", "boom"), "",
       ErrorKind::RelayRefused, "boom", 500},
      {"credentials issuance_limit with retry-after", Endpoint::Credentials, 429, api_error("issuance_limit", "x"),
       "retry-after: 3600\r\n", ErrorKind::DailyLimit, "", 0, 3600},
      {"credentials issuance_limit without retry-after", Endpoint::Credentials, 429, api_error("issuance_limit", "x"),
       "", ErrorKind::DailyLimit, "", 0, std::nullopt},
      {"credentials 402 of no rule keeps the message", Endpoint::Credentials, 402, api_error("other", "pay up"), "",
       ErrorKind::PlanNotPaid, "pay up"},
      {"credentials payment_required drops the message", Endpoint::Credentials, 400,
       api_error("payment_required", "pay up"), "", ErrorKind::PlanNotPaid, "no active plan"},
      {"credentials retry-after is dropped by other kinds", Endpoint::Credentials, 500, api_error("x", "m"),
       "retry-after: 5\r\n", ErrorKind::RelayRefused, "m", 500},
      {"keys 401 unauthorized is a refusal", Endpoint::Keys, 401, api_error("unauthorized", "no"), "",
       ErrorKind::RelayRefused, "no", 401},
      {"keys 404 empty", Endpoint::Keys, 404, "", "", ErrorKind::RelayRefused, "Not Found", 404},
      {"pair invalid_pairing_code", Endpoint::Pair, 409, api_error("invalid_pairing_code", "used"), "",
       ErrorKind::PairingFailed, "used"},
      {"pair 400 invalid_body", Endpoint::Pair, 400, api_error("invalid_body", "bad"), "", ErrorKind::RelayRefused,
       "bad", 400},
      {"pair device_limit", Endpoint::Pair, 403, api_error("device_limit", "full"), "", ErrorKind::RelayRefused, "full",
       403},
      {"pair 410 of no rule", Endpoint::Pair, 410, api_error("other", "gone"), "", ErrorKind::PairingFailed, "gone"},
      {"pair 404 empty", Endpoint::Pair, 404, "", "", ErrorKind::PairingFailed, "Not Found"},
      {"pair 429 of no rule", Endpoint::Pair, 429, api_error("other", "slow"), "", ErrorKind::RelayRefused, "slow",
       429},
      {"pair 401 is not a device rule", Endpoint::Pair, 401, "", "", ErrorKind::RelayRefused, "Unauthorized", 401},
      {"remove 402", Endpoint::Remove, 402, "", "", ErrorKind::PlanNotPaid, "Payment Required"},
      {"remove 500 banned", Endpoint::Remove, 500, api_error("banned", "x"), "", ErrorKind::AccountSuspended, ""},
      {"status 300 is no success", Endpoint::Account, 300, "", "", ErrorKind::RelayRefused, "Multiple Choices", 300},
  };
  CannedRelay relay;
  DeviceKey key = test_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the answer for every later request; a case's extra headers are sent with it.
    relay.set(kivtest::closing_answer(c.status, c.body, c.headers));
    RelayClient client = relay.client();
    std::optional<AppError> error;
    switch (c.endpoint) {
      case Endpoint::Pair:
        if (auto r = relay_pair(client, PairRequest{"ABCD1234", {"k", "n", DeviceKind::Tool}}); !r) error = r.error();
        break;
      case Endpoint::Account:
        if (auto r = get_account(client, key, "dev"); !r) error = r.error();
        break;
      case Endpoint::Keys:
        if (auto r = get_issuer_keys(client); !r) error = r.error();
        break;
      case Endpoint::Credentials:
        if (auto r = post_credential_request(client, key, "dev", {CredentialPlan::Chat, false, 1, "x"}); !r) {
          error = r.error();
        }
        break;
      case Endpoint::Remove:
        if (auto r = relay_remove_self(client, key, "dev"); !r) error = r.error();
        break;
    }
    // No status in the table is 2xx, and no removal case uses 404, so every case must produce an
    // error.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, c.kind) << error->text();
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(error->status, c.relay_status);
    EXPECT_EQ(error->wait_secs, c.wait);
  }
}

// A 2xx is true without reading its body. 404 wins over a banned type, and a 401 with
// unknown_device or with an empty body both read as already removed, so they give false rather
// than an error.
TEST(RelayErrors, RemovalTellsRemovedFromAlreadyRemoved) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool want;
  };
  const Case cases[] = {
      {"204 with any body", 204, "not json", true},
      {"299 counts as success", 299, "", true},
      {"404 before anything else, even banned", 404, api_error("banned", "x"), false},
      {"401 unknown_device", 401, api_error("unknown_device", "x"), false},
      {"401 with an empty body", 401, "", false},
  };
  CannedRelay relay;
  DeviceKey key = test_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.set(kivtest::closing_answer(c.status, c.body));
    RelayClient client = relay.client();
    auto r = relay_remove_self(client, key, "dev");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(RelayErrors, UnreadableSuccessBodyNamesThePathAndTheReadingError) {
  CannedRelay relay;
  // An empty body fails JSON parsing, so a 200 still yields a Failed error naming the path.
  relay.set(kivtest::closing_answer(200, ""));
  RelayClient client = relay.client();
  DeviceKey key = test_key();
  auto r = get_account(client, key, "dev");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Failed);
  EXPECT_EQ(r.error().message,
            "the relay sent an unexpected response to /v1/account: EOF while parsing a value at line 1 column 0");
}

TEST(RelayErrors, SuccessRecordsAreRead) {
  CannedRelay relay;
  relay.set(kivtest::closing_answer(200, "{\"account_id\":\"acc\",\"device_id\":\"dev-9\"}"));
  RelayClient client = relay.client();
  auto r = relay_pair(client, PairRequest{"ABCD1234", {"k", "n", DeviceKind::Tool}});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->account_id, "acc");
  EXPECT_EQ(r->device_id, "dev-9");
  // The last logged request shows the method, path and exact body that pairing sent.
  auto sent = relay.server.requests().back();
  EXPECT_TRUE(sent.head.starts_with("POST /v1/pair HTTP/1.1\r\n"));
  EXPECT_EQ(sent.body, "{\"code\":\"ABCD1234\",\"device\":{\"public_key\":\"k\",\"name\":\"n\",\"kind\":\"tool\"}}");
}

TEST(ReplayRetry, PausesAreOneAndATenthSecondsPlusARandomPartBelowOneSecond) {
  std::vector<std::chrono::nanoseconds> pauses;
  // The lowest and highest of 200 samples must stay within 1100 ms to just under 2100 ms, and must
  // fall near both ends of that range.
  for (int i = 0; i < 200; ++i) pauses.push_back(replay_pause());
  auto [low, high] = std::minmax_element(pauses.begin(), pauses.end());
  EXPECT_GE(*low, 1100ms);
  EXPECT_LT(*high, 2100ms);
  // Spread over the whole second, not one fixed wait: all 200 miss a tenth at either end about once in 10^19.
  EXPECT_LT(*low, 1200ms);
  EXPECT_GE(*high, 2000ms);
}

// Two queued replay refusals, then success: relay_send must send three times. Each gap holds one
// pause, so it is at least 1100 ms, and stays under 2100 ms plus a round-trip allowance. Each send
// must carry a timestamp different from the one before, showing it was signed afresh.
TEST(ReplayRetry, SignedReplayIsSentAgainWithAFreshTimestampUntilAnswered) {
  const std::string replayed = kivtest::closing_answer(401, api_error("replayed_request", "seen"));
  CannedRelay relay;
  relay.then(replayed);
  relay.then(replayed);
  relay.set(kivtest::closing_answer(200, "{\"ok\":1}"));
  DeviceKey key = test_key();
  RelayClient client = relay.client();
  auto r = relay_send(client, HttpMethod::Get, "/v1/account", "", RequestSigner{key, "dev"});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  auto requests = relay.server.requests();
  // The first send plus two retries.
  ASSERT_EQ(requests.size(), 3u);
  // Between two arrivals lie the pause and one loopback round trip.
  constexpr auto kRoundTrip = 300ms;
  for (std::size_t i = 1; i < requests.size(); ++i) {
    SCOPED_TRACE("send " + std::to_string(i + 1));
    EXPECT_GE(requests[i].at - requests[i - 1].at, 1100ms);
    EXPECT_LT(requests[i].at - requests[i - 1].at, 2100ms + kRoundTrip);
    EXPECT_NE(ts_of(requests[i].head), "");
    EXPECT_NE(ts_of(requests[i].head), ts_of(requests[i - 1].head));
  }
}

// Processes whose requests keep meeting get the relay's refusal, never the
// removed device that would send the user to pair again.
TEST(ReplayRetry, ARefusalAfterEveryRetryIsARefusalNotARemovedDevice) {
  // Every request gets a replay refusal, so relay_send stops after the first send and three
  // retries: four requests per case, with three pauses of over a second each. The type maps to
  // RelayRefused before the 401 fallback, so the error keeps the relay's message and status 401.
  // open_account_page_if_removed records no command.
  CannedRelay relay;
  relay.set(kivtest::closing_answer(401, api_error("replayed_request", "this request was already received")));
  struct Case {
    const char* name;
    std::function<std::optional<AppError>(PairedComputer&)> call;
  };
  const Case cases[] = {
      {"the credential fetch's account lookup",
       [](PairedComputer& computer) -> std::optional<AppError> {
         auto got = current_credential(computer.env, false);
         if (got) return std::nullopt;
         open_account_page_if_removed(computer.env, got.error());
         return got.error();
       }},
      {"the device removal",
       [&relay](PairedComputer&) -> std::optional<AppError> {
         RelayClient client = relay.client();
         auto key = DeviceKey::from_seed(PairedComputer::seed());
         auto removed = relay_remove_self(client, *key, "dev-1");
         if (removed) return std::nullopt;
         return removed.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new paired computer per case, pointed at the shared canned relay, with a recorder to catch
    // any command the account-page call would run.
    PairedComputer computer(relay.server.url());
    auto recorder = std::make_shared<CommandRecorder>();
    computer.env.command_recorder = recorder;
    // The server's log is cumulative across cases, so only this case's increase is counted.
    auto before = relay.server.requests().size();
    std::optional<AppError> error = c.call(computer);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, ErrorKind::RelayRefused) << error->text();
    EXPECT_EQ(error->message, "this request was already received");
    EXPECT_EQ(error->status, 401);
    EXPECT_EQ(relay.server.requests().size() - before, 4u);
    EXPECT_TRUE(recorder->lines().empty());
  }
}

// None of these is a signed 401 whose body parses as an ApiError of type replayed_request.
// relay_send must therefore return the first answer after a single request, leaving any mapping to
// its callers.
TEST(ReplayRetry, OtherAnswersAreReturnedAtOnce) {
  struct Case {
    const char* name;
    std::string answer;
    bool signed_request;
  };
  const Case cases[] = {
      {"unsigned replay refusal", kivtest::closing_answer(401, api_error("replayed_request", "seen")), false},
      {"401 of another type", kivtest::closing_answer(401, api_error("unauthorized", "x")), true},
      {"401 that is no ApiError", kivtest::closing_answer(401, "{\"type\":\"replayed_request\"}"), true},
      {"replay type with another status", kivtest::closing_answer(400, api_error("replayed_request", "x")), true},
  };
  DeviceKey key = test_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh relay per case, so the request count starts at zero.
    CannedRelay relay;
    relay.set(c.answer);
    RelayClient client = relay.client();
    std::optional<RequestSigner> signer;
    if (c.signed_request) signer.emplace(RequestSigner{key, "dev"});
    auto r = relay_send(client, HttpMethod::Get, "/v1/account", "", signer);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(relay.server.requests().size(), 1u);
  }
}
