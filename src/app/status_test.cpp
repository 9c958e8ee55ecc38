/*
 * Checks what `kiv status` reports and when it calls the relay. Each test runs against a temporary
 * pairing whose relay is a FakeRelay, and the clock is pinned to kNow. Tests either read single
 * report lines through line_value or compare the whole output of run_status. The fixture's
 * relay.account, its stored secrets and env fields are changed before gather_status_report or
 * run_status is called, so each expectation follows from the state set just before it. Relay call
 * counts show when the report stays offline.
 */
#include "app/status.h"

#include <gtest/gtest.h>

#include "keystore/keystore.h"
#include "platform/os.h"
#include "relay/fake_relay.h"
#include "relay/issuance.h"
#include "relay/relay_fixture.h"
#include "testing/http_server.h"
#include "testing/ports.h"
#include "text.h"

namespace {

// Day number since the epoch that the pinned clock falls on; chat credentials use day numbers as
// their period.
constexpr std::uint64_t kDay = 20000;
// Seconds since the epoch at 10:30 UTC on day kDay: 20000 * 86400 + 36000 + 1800 = 1728037800.
constexpr std::uint64_t kNow = kDay * 86400 + 3600 * 10 + 1800;  // 10:30 UTC

// Encodes a credential token with a fixed nonce and a 256-byte signature, so only `plan` and
// `period` differ between tokens; the Credential line cases below depend only on those two.
std::string token(CredentialPlan plan, std::uint32_t period) {
  Credential c;
  c.plan = plan;
  c.day = period;
  c.nonce.fill(7);
  c.signature.assign(256, 7);
  return encode_credential_token(c);
}

// Wraps the given JSON members between a fixed account_id and the device counts, so each case
// spells out only plan, credential_plan and status.
std::string account_json(const std::string& members) {
  return "{\"account_id\":\"acc\"," + members + ",\"devices_used\":1,\"device_limit\":3}";
}

// The value of the line with `label` ("Plan:") in a report text; "" when absent.
std::string line_value(const std::string& text, const std::string& label) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    // Report labels are padded to 12 columns ("Plan:" plus 7 spaces), so the value starts at
    // offset 12 whatever the label's length.
    if (line.starts_with(label)) return line.substr(12);
    at = end + 1;
  }
  return "";
}

// Each test gets a fresh fake relay and a paired computer whose env points at it; `env` is a
// reference, so changes to it reach the computer the report reads.
struct StatusTest : ::testing::Test {
  FakeRelay relay;
  PairedComputer computer{relay.url()};
  AppEnv& env = computer.env;
  std::shared_ptr<CommandRecorder> recorder = std::make_shared<CommandRecorder>();

  StatusTest() {
    // Pins the clock so today's day and hour periods and the once-per-day page opening are fixed.
    env.fixed_now = kNow;
    env.command_recorder = recorder;
    env.env_snapshot["KIV_PROXY_PORT"] = "9";
    // Default account answer: an active Agent plan, which gives "Agent (active)".
    relay.account = account_json("\"plan\":\"agent\",\"credential_plan\":\"agent\",\"status\":\"active\"");
  }

  // Formats a gathered report without printing it. On failure the error text is logged and "" is
  // returned, so line_value then yields "".
  std::string status_text() {
    auto report = gather_status_report(env);
    EXPECT_TRUE(report.has_value()) << report.error().text();
    return report ? status_report_text(*report) : "";
  }
  // run_status's whole output.
  std::string run() {
    testing::internal::CaptureStdout();
    auto done = run_status(env);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(done.has_value()) << done.error().text();
    return out;
  }
};

// The Pins line of an https model API with this build's trust.
std::string pins_line() {
  // The expected Pins text depends on how many pins this build's release trust carries, so the
  // test passes with or without pins compiled in.
  const std::size_t n = release_trust().pins.size();
  return n > 0 ? std::to_string(n) + " for the API's key" : "none, so the proxy won't connect";
}

}  // namespace

TEST_F(StatusTest, NotPairedIsTwoLinesAndNoRelayCall) {
  // A computer with neither config nor device key: the report stops after Paired and Keystore.
  PairedComputer fresh(relay.url(), false, false);
  fresh.env.env_snapshot["KIV_PROXY_PORT"] = "9";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(run_status(fresh.env).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Paired:     no\nKeystore:   file " + path_text(fresh.env.secrets_path) + " (KIV_KEYSTORE=file)\n");
  // An unpaired status never asks the relay for the account.
  EXPECT_EQ(relay.count("/v1/account"), 0);
}

TEST_F(StatusTest, PairedReportHasEveryLineInOrder) {
  EXPECT_EQ(run(),
            "Paired:     yes\n"
            "Account:    acc-1\n"
            "Plan:       Agent (active)\n"
            "Device:     dev-1\n"
            "Credential: none for today\n"
            "Relay:      " +
                relay.url() +
                "\n"
                "API:        https://api.example.test\n"
                "Pins:       " +
                pins_line() +
                "\n"
                "Proxy:      not running (coding tools start it with `kiv token`); http://127.0.0.1:9\n"
                "Service:    " +
                (kBuildOs == BuildOs::Windows ? "not available on this OS" : "not installed") +
                "\n"
                "Keystore:   file " +
                path_text(env.secrets_path) + " (KIV_KEYSTORE=file)\n");
  // A paired status reads the account exactly once.
  EXPECT_EQ(relay.count("/v1/account"), 1);
}

TEST_F(StatusTest, OsKeychainLine) {
  StatusReport report;
  report.keystore_line = "OS keychain";
  // A default report is unpaired, so only the Paired and Keystore lines are formatted.
  EXPECT_EQ(status_report_text(report), "Paired:     no\nKeystore:   OS keychain\n");
  AppEnv keychain = env;
  keychain.keystore = Keystore::keychain();
  // A config folder that doesn't exist still gives a report, with the keychain named as the
  // keystore.
  keychain.config_dir = computer.dir.path() / "nowhere";
  auto gathered = gather_status_report(keychain);
  ASSERT_TRUE(gathered.has_value());
  EXPECT_EQ(gathered->keystore_line, "OS keychain");
}

TEST_F(StatusTest, CredentialLineFollowsTheStoredCredentials) {
  const auto chat = CredentialPlan::Chat;
  const auto trial = CredentialPlan::Day;
  const std::uint32_t today = static_cast<std::uint32_t>(kDay);
  // Hour number since the epoch for 10:00 to 11:00 UTC on day kDay: 20000 * 24 + 10 = 480010,
  // which contains kNow; 1-day trial credentials use hours as their period.
  const std::uint32_t hour = static_cast<std::uint32_t>(kDay * 24 + 10);
  struct Case {
    const char* name;
    std::optional<std::string> day;
    std::optional<std::string> next;
    const char* want;
  };
  const Case cases[] = {
      {"today and tomorrow", token(chat, today), token(chat, today + 1), "yes, for today and tomorrow"},
      {"today", token(chat, today), std::nullopt, "yes, for today"},
      {"only tomorrow's", std::nullopt, token(chat, today + 1), "none for today; tomorrow's is ready"},
      {"yesterday's only", token(chat, today - 1), std::nullopt, "none for today"},
      {"nothing", std::nullopt, std::nullopt, "none for today"},
      {"a prefetched one that became current", token(chat, today - 1), token(chat, today), "yes, for today"},
      {"an entry that is no token", std::string("kiv1.garbage"), std::nullopt, "none for today"},
      {"this hour and the next", token(trial, hour), token(trial, hour + 1),
       "yes, for this hour and the next (1-day trial)"},
      {"this hour", token(trial, hour), std::nullopt, "yes, for this hour (1-day trial)"},
      {"an old hour and the next", token(trial, hour - 1), token(trial, hour + 1),
       "none for this hour; the next hour's is ready (1-day trial)"},
      {"an old hour", token(trial, hour - 1), std::nullopt, "none for this hour (1-day trial)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both slots are cleared before every case, so a token from an earlier case can't decide this
    // one.
    ASSERT_TRUE(keystore_delete(env.keystore, kDayCredentialSecret).has_value());
    ASSERT_TRUE(keystore_delete(env.keystore, kNextDayCredentialSecret).has_value());
    if (c.day) computer.store(kDayCredentialSecret, *c.day);
    if (c.next) computer.store(kNextDayCredentialSecret, *c.next);
    const std::string text = status_text();
    EXPECT_EQ(line_value(text, "Credential:"), c.want);
    // No stored token may be echoed, whichever case is shown.
    EXPECT_EQ(text.find("kiv1."), std::string::npos) << "a token was printed";
  }
}

TEST_F(StatusTest, PlanLineNamesThePlanAndItsStatus) {
  struct Case {
    std::string members;
    const char* want;
  };
  // Known plan ids get display names and unknown ones (even "AGENT") are shown unchanged. A
  // missing or null credential_plan adds "not paid", and a missing or null plan gives "none"
  // whatever credential_plan says.
  const Case cases[] = {
      {"\"plan\":\"agent\",\"credential_plan\":\"agent\",\"status\":\"active\"", "Agent (active)"},
      {"\"plan\":\"chat3\",\"credential_plan\":\"chat\",\"status\":\"active\"", "Chat, 3 months (active)"},
      {"\"plan\":\"chat\",\"credential_plan\":\"chat\",\"status\":\"past_due\"", "Chat, monthly (past_due)"},
      {"\"plan\":\"day\",\"credential_plan\":\"day\",\"status\":\"active\"", "1-day trial (active)"},
      {"\"plan\":\"pro\",\"credential_plan\":\"agent\",\"status\":\"active\"", "pro (active)"},
      {"\"plan\":\"AGENT\",\"credential_plan\":\"agent\",\"status\":\"active\"", "AGENT (active)"},
      {"\"plan\":\"chat3\",\"status\":\"active\"", "Chat, 3 months (active, not paid)"},
      {"\"plan\":\"agent\",\"credential_plan\":null,\"status\":\"canceled\"", "Agent (canceled, not paid)"},
      {"\"status\":\"active\"", "none (active)"},
      {"\"plan\":null,\"credential_plan\":\"chat\",\"status\":\"banned\"", "none (banned)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    relay.account = account_json(c.members);
    EXPECT_EQ(line_value(status_text(), "Plan:"), c.want);
  }
}

TEST_F(StatusTest, PlanDisplayNamesAreExact) {
  EXPECT_EQ(plan_display_name("agent"), "Agent");
  EXPECT_EQ(plan_display_name("chat3"), "Chat, 3 months");
  EXPECT_EQ(plan_display_name("chat"), "Chat, monthly");
  EXPECT_EQ(plan_display_name("day"), "1-day trial");
  // Matching is case-sensitive: "Chat" is not the id "chat" and passes through unchanged.
  EXPECT_EQ(plan_display_name("Chat"), "Chat");
  EXPECT_EQ(plan_display_name(""), "");
}

TEST_F(StatusTest, RelayProblemsBecomeThePlanLine) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* want;
  };
  // The relay's message loses its final period ("Try later." shows as "Try later"); a 403 of type
  // banned gets its own wording instead of the status code.
  const Case cases[] = {
      {"refused", 500, "{\"error\":{\"type\":\"oops\",\"message\":\"Try later.\"}}",
       "unknown (the relay refused the request (500): Try later)"},
      {"suspended", 403, "{\"error\":{\"type\":\"banned\",\"message\":\"no\"}}",
       "unknown (this account is suspended and can't get new credentials)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.account_status = c.status;
    relay.account = c.body;
    EXPECT_EQ(line_value(run(), "Plan:"), c.want);
  }
}

TEST_F(StatusTest, RelayDownIsUnreachableAndTheRestAsUsual) {
  // A port that was just free: nothing listens there.
  const std::string closed = "http://127.0.0.1:" + std::to_string(kivtest::free_port());
  // Points the config at the closed port, so the account read fails to connect.
  computer.write_config(closed);
  const std::string text = run();
  EXPECT_EQ(line_value(text, "Plan:"), "unknown (relay unreachable)");
  EXPECT_EQ(line_value(text, "Relay:"), closed);
  EXPECT_EQ(line_value(text, "Keystore:"), "file " + path_text(env.secrets_path) + " (KIV_KEYSTORE=file)");
}

TEST_F(StatusTest, TheRunContextsShorterRelayLimitBoundsTheAccountRead) {
  // A relay that answers well, but only after the limit.
  kivtest::HttpServer slow([](const kivtest::HttpRequest&) {
    const std::string answer = kivtest::closing_answer(
        200, account_json("\"plan\":\"agent\",\"credential_plan\":\"agent\",\"status\":\"active\""));
    return kivtest::Script{"", {{std::chrono::milliseconds(1500), answer}}, true};
  });
  computer.write_config(slow.url());
  // The server answers after 1500 ms, so a 200 ms limit ends the read as unreachable, while a 30 s
  // limit sees the answer.
  env.relay_timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(line_value(run(), "Plan:"), "unknown (relay unreachable)");
  env.relay_timeout = std::chrono::seconds(30);
  EXPECT_EQ(line_value(run(), "Plan:"), "Agent (active)");
}

TEST_F(StatusTest, MissingDeviceKeyMeansNoRelayCall) {
  // Without the device key the request can't be made, so the Plan line carries the not-paired
  // error instead.
  ASSERT_TRUE(keystore_delete(env.keystore, kDeviceKeySecret).has_value());
  EXPECT_EQ(line_value(run(), "Plan:"), "unknown (" + AppError::not_paired().text() + ")");
  EXPECT_EQ(relay.count("/v1/account"), 0);
}

TEST_F(StatusTest, DeviceRemovedEndsTheReportAndOpensTheAccountPageOncePerDay) {
  computer.write_config(relay.url(), "  \"app_url\": \"https://web.example.test\",\n");
  relay.account_status = 401;
  relay.account = "{\"error\":{\"type\":\"unknown_device\",\"message\":\"gone\"}}";
  // Two runs on the same UTC day print the same ending, while the account page is opened only on
  // the first.
  for (int run_number = 0; run_number < 2; ++run_number) {
    SCOPED_TRACE(run_number);
    const std::string text = run();
    EXPECT_EQ(line_value(text, "Plan:"), "unknown (device removed, pair again)");
    EXPECT_TRUE(text.ends_with("Keystore:   file " + path_text(env.secrets_path) + " (KIV_KEYSTORE=file)\n\n" +
                               AppError::device_removed().text() + ".\nVelmora web app: https://web.example.test/\n"))
        << text;
  }
  // The page is opened with the account fragment appended to the configured app address.
  EXPECT_EQ(recorder->lines(),
            std::vector<std::string>{opener_line(OsKind::Linux, "https://web.example.test/#account")});
  // The next UTC day opens it again.
  env.fixed_now = kNow + 86400;
  (void)run();
  // A day later the page is opened a second time.
  EXPECT_EQ(recorder->lines().size(), 2u);
}

TEST_F(StatusTest, WebAppAddressIsDerivedFromTheRelayWithoutAnAppUrl) {
  Config config;
  config.relay_url = "https://relay.example.test";
  EXPECT_EQ(configured_web_app_url(config), "https://app.example.test");
  config.app_url = "https://web.example.test/x";
  EXPECT_EQ(configured_web_app_url(config), "https://web.example.test/x");
}

TEST_F(StatusTest, PinsLineFollowsTheApiAddressAndTheTrust) {
  struct Case {
    const char* api_url;
    std::vector<std::string> pins;
    const char* want;
  };
  const Case cases[] = {
      {"https://api.example.test", {"a=", "b=", "c="}, "3 for the API's key"},
      {"https://api.example.test", {}, "none, so the proxy won't connect"},
      {"http://127.0.0.1:8080", {"a="}, "none needed (plain HTTP test gateway; nothing is encrypted)"},
      {"HTTPS://api.example.test", {"a="}, "none needed (plain HTTP test gateway; nothing is encrypted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_url);
    StatusReport report;
    report.config = Config{};
    report.config->api_url = c.api_url;
    report.trust.pins = c.pins;
    EXPECT_EQ(line_value(status_report_text(report), "Pins:"), c.want);
  }
}

TEST_F(StatusTest, ProxyLineNeedsTheStoredKeyAndAHealthAnswer) {
  // A proxy stand-in that reports a fingerprint to any caller.
  kivtest::HttpServer proxy([](const kivtest::HttpRequest&) {
    return kivtest::Script::closing(kivtest::closing_answer(200, "{\"kiv\":\"another-build\"}"));
  });
  env.env_snapshot["KIV_PROXY_PORT"] = std::to_string(proxy.port());
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  EXPECT_EQ(line_value(status_text(), "Proxy:"), "not running (coding tools start it with `kiv token`); " + address);
  // Without a stored local key the proxy isn't even probed.
  EXPECT_TRUE(proxy.requests().empty());
  // Once the key is stored, any 200 health answer counts as running, whatever fingerprint it
  // reports; the key itself must not appear in the report.
  computer.store(kLocalProxyKeySecret, "kiv-local-test");
  const std::string text = status_text();
  EXPECT_EQ(line_value(text, "Proxy:"), "running at " + address);
  EXPECT_EQ(text.find("kiv-local-test"), std::string::npos);
}

TEST_F(StatusTest, UnreadableConfigFailsWithItsError) {
  // A config.json that doesn't parse makes the command fail before anything is printed.
  std::ofstream(env.config_dir / "config.json") << "{bad";
  testing::internal::CaptureStdout();
  auto done = run_status(env);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, ErrorKind::Failed);
  EXPECT_TRUE(done.error().message.ends_with("run `kiv unpair` and pair again")) << done.error().message;
}
