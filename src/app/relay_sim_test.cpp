// The relay client, the endpoints and the credential cache against kiv-sim,
// the relay stand-in: error answers set through its switches, the replay
// retry, and concurrent callers of the cache.
#include <gtest/gtest.h>

#include <thread>

#include "app/pair.h"
#include "config/config.h"
#include "relay/account_page.h"
#include "relay/credential_cache.h"
#include "relay/issuance.h"
#include "relay/relay_api.h"
#include "relay/relay_fixture.h"
#include "relay/sim_process.h"

// Table rows leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;

// A computer paired with a fresh kiv-sim through the pairing command itself.
struct SimPairedTest : ::testing::Test {
  SimProcess sim;
  // Starts unpaired with no relay address; SetUp pairs it with the simulator.
  PairedComputer computer{"", false, false};
  std::shared_ptr<CommandRecorder> recorder = std::make_shared<CommandRecorder>();
  Config config;

  void SetUp() override {
    if (!SimProcess::available()) GTEST_SKIP() << "kiv-sim is not built";
    ASSERT_TRUE(sim.ready());
    // Commands the code would run are collected here instead; the account page test reads them
    // back.
    computer.env.command_recorder = recorder;
    ::testing::internal::CaptureStdout();
    // Pairing goes through the real command, so the stored key and configuration are exactly what
    // users get. Its printed output is captured and discarded.
    auto paired = run_pair(computer.env, sim.pairing_code(), sim.url(), std::nullopt, std::nullopt, std::nullopt);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(paired.has_value()) << paired.error().text();
    auto loaded = load_config(computer.env.config_dir);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    config = **loaded;
  }
  // Assumes the key loads; a missing key is not checked here.
  DeviceKey key() { return std::move(*load_device_key(computer.env)); }
  RelayClient client(std::chrono::nanoseconds timeout = 10s) { return std::move(*relay_client(sim.url(), timeout)); }
  // An empty answer from the simulator means the switch was not set.
  void set_switch(const std::string& fields) { ASSERT_NE(sim.post("/sim/switch", fields), ""); }
};

}  // namespace

TEST_F(SimPairedTest, ErrorAnswersMapByTheEndpointsRules) {
  enum class Op { Pair, Account, Keys, Credentials, Remove };
  struct Case {
    const char* name;
    Op op;
    std::string sw;                 // the switch's fields besides path and times
    std::optional<ErrorKind> kind;  // none: the removal's false
    std::string message;
    std::uint16_t status = 0;
    std::optional<std::uint64_t> wait;
  };
  // Each row sets the status and the error type or body the simulator sends once. An empty body
  // takes the message from the status's reason phrase, as in Forbidden and Payment Required. A
  // status is expected only for RelayRefused rows; every other row expects 0. A retry-after of
  // 3600 becomes a wait of 3600 seconds. For removal, a 404 banned and a 401 unknown_device are
  // not errors but a false result. A short body yields RelayUnreachable, whose message is the
  // simulator's address.
  const Case cases[] = {
      {"account 401 with an empty body", Op::Account, "\"status\":401,\"body\":\"\"", ErrorKind::DeviceRemoved, ""},
      {"account 403 with an empty body", Op::Account, "\"status\":403,\"body\":\"\"", ErrorKind::RelayRefused,
       "Forbidden", 403},
      {"account 503 banned", Op::Account, "\"status\":503,\"type\":\"banned\"", ErrorKind::AccountSuspended, ""},
      {"account wrong_day", Op::Account, "\"status\":400,\"type\":\"wrong_day\",\"message\":\"not today\"",
       ErrorKind::WrongDay, "not today"},
      {"account clock_skew", Op::Account, "\"status\":401,\"type\":\"clock_skew\"", ErrorKind::ClockSkew, ""},
      {"account unknown_account", Op::Account, "\"status\":404,\"type\":\"unknown_account\"", ErrorKind::DeviceRemoved,
       ""},
      {"account 500 of no rule", Op::Account, "\"status\":500,\"message\":\"down\"", ErrorKind::RelayRefused, "down",
       500},
      {"account 200 with an empty body", Op::Account, "\"status\":200,\"body\":\"\"", ErrorKind::Failed,
       "the relay sent an unexpected response to /v1/account: EOF while parsing a value at line 1 column 0"},
      {"credentials issuance_limit with retry-after", Op::Credentials,
       "\"status\":429,\"type\":\"issuance_limit\",\"retry_after\":\"3600\"", ErrorKind::DailyLimit, "", 0, 3600},
      {"credentials issuance_limit without retry-after", Op::Credentials, "\"status\":429,\"type\":\"issuance_limit\"",
       ErrorKind::DailyLimit, ""},
      {"credentials 402 of no rule", Op::Credentials, "\"status\":402,\"message\":\"pay\"", ErrorKind::PlanNotPaid,
       "pay"},
      {"credentials payment_required", Op::Credentials, "\"status\":402,\"type\":\"payment_required\"",
       ErrorKind::PlanNotPaid, "no active plan"},
      {"keys 401 unauthorized", Op::Keys, "\"status\":401,\"type\":\"unauthorized\",\"message\":\"no\"",
       ErrorKind::RelayRefused, "no", 401},
      {"pair 400 invalid_body", Op::Pair, "\"status\":400,\"type\":\"invalid_body\",\"message\":\"bad\"",
       ErrorKind::RelayRefused, "bad", 400},
      {"pair 410 of no rule", Op::Pair, "\"status\":410,\"message\":\"gone\"", ErrorKind::PairingFailed, "gone"},
      {"pair 429 of no rule", Op::Pair, "\"status\":429,\"message\":\"slow\"", ErrorKind::RelayRefused, "slow", 429},
      {"removal 404 banned", Op::Remove, "\"status\":404,\"type\":\"banned\"", std::nullopt, ""},
      {"removal 401 unknown_device", Op::Remove, "\"status\":401,\"type\":\"unknown_device\"", std::nullopt, ""},
      {"removal 402", Op::Remove, "\"status\":402,\"body\":\"\"", ErrorKind::PlanNotPaid, "Payment Required"},
      {"a short body", Op::Account, "\"broken\":\"short-body\"", ErrorKind::RelayUnreachable, sim.url()},
  };
  const std::map<Op, std::string> paths = {{Op::Pair, "/v1/pair"},
                                           {Op::Account, "/v1/account"},
                                           {Op::Keys, "/v1/keys"},
                                           {Op::Credentials, "/v1/credentials"},
                                           {Op::Remove, "/v1/devices/self"}};
  DeviceKey k = key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The switch applies to one request on the chosen path.
    set_switch("{\"path\":\"" + paths.at(c.op) + "\",\"times\":1," + c.sw + "}");
    // A fresh client for each row, so no state carries over from the previous row's failure.
    RelayClient relay = client();
    std::optional<AppError> error;
    // Starts true so a removal row passes only if the call really returned false.
    bool removed = true;
    switch (c.op) {
      case Op::Pair:
        if (auto r = relay_pair(relay, PairRequest{"ABCDEFGH", {k.public_key_text(), "t", DeviceKind::Tool}}); !r) {
          error = r.error();
        }
        break;
      case Op::Account:
        if (auto r = get_account(relay, k, config.device_id); !r) error = r.error();
        break;
      case Op::Keys:
        if (auto r = get_issuer_keys(relay); !r) error = r.error();
        break;
      case Op::Credentials:
        if (auto r = post_credential_request(relay, k, config.device_id, {CredentialPlan::Agent, false, 1, "AA"}); !r) {
          error = r.error();
        }
        break;
      case Op::Remove:
        if (auto r = relay_remove_self(relay, k, config.device_id); !r) {
          error = r.error();
        } else {
          removed = *r;
        }
        break;
    }
    // No expected kind means the removal succeeded and reported false.
    if (!c.kind) {
      EXPECT_FALSE(error.has_value()) << error->text();
      EXPECT_FALSE(removed);
      continue;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, *c.kind) << error->text();
    EXPECT_EQ(error->message, c.message);
    // Status and wait are compared on every row; rows that omit them expect 0 and none.
    EXPECT_EQ(error->status, c.status);
    EXPECT_EQ(error->wait_secs, c.wait);
  }
}

// The relay refuses the first account read as replayed. get_account succeeds with exactly two
// requests, and at least 1.1 s passes between start and result, so the retry is not immediate.
TEST_F(SimPairedTest, ReplayRefusalIsRetriedOnceWithAFreshSignature) {
  set_switch("{\"path\":\"/v1/account\",\"times\":1,\"status\":401,\"type\":\"replayed_request\"}");
  RelayClient relay = client();
  DeviceKey k = key();
  auto started = std::chrono::steady_clock::now();
  auto account = get_account(relay, k, config.device_id);
  ASSERT_TRUE(account.has_value()) << account.error().text();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1100ms);
  EXPECT_EQ(sim.count("/v1/account"), 2);
}

// The 300 ms delay keeps the first credential request open while the other threads ask. Sixteen
// callers must then produce one relay request and one shared token, with no errors.
TEST_F(SimPairedTest, SixteenConcurrentCallersGetOneCredential) {
  set_switch("{\"path\":\"/v1/credentials\",\"delay_ms\":300}");
  std::vector<std::string> tokens(16);
  std::vector<std::string> errors(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    threads.emplace_back([&, i] {
      // Each thread works on its own copy of the environment, so any sharing must come through the
      // stored credential cache.
      AppEnv env = clone_app_env(computer.env);
      auto got = current_credential(env, false);
      if (got) {
        tokens[i] = std::string(got->view());
      } else {
        errors[i] = got.error().text();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sim.count("/v1/credentials"), 1);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(tokens[i], tokens[0]);
  }
  EXPECT_TRUE(parse_credential_token(tokens[0]).has_value());
}

// A credential fetched for the current period is stored in the next-day slot. After the counts are
// reset, current_credential must move it into the day slot and clear the next-day slot without any
// /v1/ request.
TEST_F(SimPairedTest, PrefetchedCredentialOfThisPeriodIsPromotedWithoutTheRelay) {
  auto issued = fetch_credential(computer.env, config, 0);
  ASSERT_TRUE(issued.has_value()) << issued.error().text();
  computer.store(kNextDayCredentialSecret, issued->token.view());
  ASSERT_NE(sim.post("/sim/reset-counts"), "");
  auto got = current_credential(computer.env, false);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->view(), issued->token.view());
  EXPECT_EQ(computer.stored(kDayCredentialSecret), std::string(issued->token.view()));
  EXPECT_EQ(computer.stored(kNextDayCredentialSecret), std::nullopt);
  EXPECT_EQ(sim.get("/sim/counts").find("/v1/"), std::string::npos) << sim.get("/sim/counts");
}

// After the simulator forgets the device, three credential calls each report DeviceRemoved and
// each is passed to the page opener. Only one opener command may be recorded, including on the
// third call, which passes true. None of the calls may reach the credentials endpoint.
TEST_F(SimPairedTest, RemovedDeviceOpensTheAccountPageOnceADay) {
  ASSERT_NE(sim.post("/sim/devices/remove"), "");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto got = current_credential(computer.env, i == 2);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ErrorKind::DeviceRemoved);
    // What kiv token and the proxy do with the error they report.
    open_account_page_if_removed(computer.env, got.error());
  }
  EXPECT_EQ(recorder->lines(),
            std::vector<std::string>{opener_line(OsKind::Linux, "https://app.velmora.com/#account")});
  EXPECT_EQ(sim.count("/v1/credentials"), 0);
}
