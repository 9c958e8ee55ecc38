// A stop that comes while the proxy's background tasks are at work: the
// prefetch fetching the next credential from a slow relay, the update
// watcher's check running, or anything at a random moment of a proxy's life.
// The proxy must end with its normal result (a crash or std::terminate ends
// the test program), the job that was running must finish, and the credential
// store must stay whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "config/config.h"
#include "keystore/device_key.h"
#include "keystore/keystore.h"
#include "proto/credential.h"
#include "proxy/proxy_fixture.h"
#include "relay/issuance.h"
#include "testing/http_server.h"

namespace {

using namespace std::chrono_literals;

// One second before the daily plan's prefetch window closes: the delay drawn
// from it is 0, so the prefetch asks the relay as soon as it has read the plan.
constexpr std::uint64_t kDay = 20000;
constexpr std::uint64_t kFetchAtOnce = kDay * 86400 + 86400 - 900 - 1;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  for (const auto until = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string day_credential(std::uint64_t now) {
  Credential credential;
  credential.plan = CredentialPlan::Chat;
  credential.day = period_number_at(now, CredentialPlan::Chat, 0);
  credential.signature.assign(kTokenSignatureSize, 7);
  return encode_credential_token(credential);
}

// A relay whose every answer takes `delay` to come whole (a 503: the fetch fails).
kivtest::Script slow_answer(std::chrono::milliseconds delay) {
  return kivtest::Script{kivtest::answer_head(503, {"content-length: 2"}), {{delay, "{}"}}};
}

// A paired computer whose prefetch fetches at once from `relay_url`, with a
// day-credential that model requests are forwarded with.
struct PairedForPrefetch {
  std::string relay_url;
  std::string api_url = "http://127.0.0.1:9";
  std::string credential = day_credential(kFetchAtOnce);

  Config config() const {
    Config config = test_config(api_url);
    config.relay_url = relay_url;
    return config;
  }
  std::function<void(AppEnv&)> prepare() const {
    return [this](AppEnv& env) {
      env.fixed_now = kFetchAtOnce;
      ASSERT_TRUE(save_pairing(env, new_device_key(), config()));
      ASSERT_TRUE(keystore_set(env.keystore, kDayCredentialSecret, credential));
    };
  }
};

// The proxy stopped, within `limit`, with the plain outcome of a stop.
void expect_stopped_cleanly(RunningProxy& proxy, std::chrono::milliseconds limit = 20s) {
  const auto stopped = test_http::round_trip(proxy.port(), proxy.stop_request());
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->starts_with("HTTP/1.1 204 ")) << *stopped;
  const auto outcome = proxy.wait_stopped(limit);
  ASSERT_TRUE(outcome) << "the proxy still runs";
  ASSERT_TRUE(*outcome) << outcome->error().text();
  EXPECT_FALSE(**outcome) << "a plain stop, not the update's";
}

// The port is free as soon as the stop is answered; the proxy ends once the
// fetch has: when the relay's answer came, or at the relay client's own
// time-out when the relay never answers.
TEST(BackgroundStopTest, AStopWhileThePrefetchWaitsOnTheRelayLetsTheFetchFinish) {
  struct Case {
    const char* name;
    std::chrono::milliseconds answer_after;
    std::chrono::seconds relay_timeout;
    bool answered;  // whether the relay's answer was read whole
  };
  const Case cases[] = {
      {"a relay that answers slowly", 1500ms, 30s, true},
      {"a relay that never answers", 60000ms, 2s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::HttpServer relay([&](const kivtest::HttpRequest&) { return slow_answer(c.answer_after); });
    PairedForPrefetch computer{relay.url()};
    AppEnv seen;
    RunningProxy proxy(computer.config(), kivtest::free_port(), kTestLocalKey, {}, [&](AppEnv& env) {
      computer.prepare()(env);
      env.relay_timeout = c.relay_timeout;
      seen = clone_app_env(env);
    });
    ASSERT_TRUE(proxy.listening());
    ASSERT_TRUE(eventually([&] { return relay.connections() > 0; })) << "the prefetch never asked the relay";
    const auto stop_at = std::chrono::steady_clock::now();
    const auto stopped = test_http::round_trip(proxy.port(), proxy.stop_request());
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->starts_with("HTTP/1.1 204 ")) << *stopped;
    EXPECT_TRUE(eventually([&] { return !test_http::Connection(proxy.port()).connected(); }, 500ms))
        << "the port is still taken";
    const auto outcome = proxy.wait_stopped(20s);
    const auto took = std::chrono::steady_clock::now() - stop_at;
    ASSERT_TRUE(outcome) << "the proxy still runs";
    ASSERT_TRUE(*outcome) << outcome->error().text();
    EXPECT_FALSE(**outcome);
    // The fetch was waited for, not cut off, and no longer than the relay client allows.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, c.relay_timeout + 5s);
    EXPECT_EQ(relay.bytes_written(), c.answered ? 2u : 0u);
    // The store is whole: the pairing and the credential as they were, no next credential.
    auto stored = keystore_get(seen.keystore, kDayCredentialSecret);
    ASSERT_TRUE(stored) << stored.error().text();
    ASSERT_TRUE(*stored);
    EXPECT_EQ((*stored)->view(), computer.credential);
    auto device_key = keystore_get(seen.keystore, kDeviceKeySecret);
    ASSERT_TRUE(device_key && *device_key);
    auto next = keystore_get(seen.keystore, kNextDayCredentialSecret);
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);
  }
}

// An update that lands while the prefetch waits on a relay that never
// answers: the updated executable starts as soon as the old listener is
// closed, not once the fetch has ended, and a proxy in the old one's place
// answers on the port while the old one still waits.
TEST(BackgroundStopTest, AnUpdateWhileThePrefetchWaitsOnTheRelayHandsOverAtOnce) {
  kivtest::HttpServer relay([](const kivtest::HttpRequest&) { return slow_answer(60000ms); });
  PairedForPrefetch computer{relay.url()};
  kivtest::TempDir bin("kiv-exe");
  const std::filesystem::path exe = bin / "kiv";
  std::ofstream(exe) << "kiv";
  std::promise<void> handed_over;
  const std::uint16_t port = kivtest::free_port();
  RunningProxy proxy(
      computer.config(), port, kTestLocalKey, {{"KIV_TEST_UPDATE_CHECK_MS", "50"}, {"KIV_TEST_UPDATE_DRAIN_MS", "10"}},
      [&](AppEnv& env) {
        computer.prepare()(env);
        env.relay_timeout = 8s;
        env.exe_path = exe;
      },
      {}, [&](const AppEnv& env) {
        EXPECT_EQ(env.exe_path, exe);
        handed_over.set_value();
      });
  ASSERT_TRUE(proxy.listening());
  ASSERT_TRUE(eventually([&] { return relay.connections() > 0; })) << "the prefetch never asked the relay";

  // The update lands: the executable file changes.
  std::filesystem::last_write_time(exe, std::filesystem::last_write_time(exe) + std::chrono::hours(1));
  const auto updated = std::chrono::steady_clock::now();
  ASSERT_EQ(handed_over.get_future().wait_for(3s), std::future_status::ready) << "no hand-over while the fetch ran";
  RunningProxy replacement(test_config(), port);
  ASSERT_TRUE(replacement.listening());
  // Read by its length: the connection stays open for the next request.
  test_http::Connection probe(port);
  ASSERT_TRUE(probe.send("GET /kiv/health HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nauthorization: Bearer " + std::string(kTestLocalKey) + "\r\n\r\n"));
  const auto health = probe.read_answer();
  ASSERT_TRUE(health) << "the port didn't answer";
  EXPECT_TRUE(health->starts_with("HTTP/1.1 200 ")) << *health;
  EXPECT_LT(std::chrono::steady_clock::now() - updated, 5s);

  // The old proxy ends once its fetch has (at the relay client's time-out), with the update as its outcome.
  const auto outcome = proxy.wait_stopped(20s);
  ASSERT_TRUE(outcome) << "the old proxy still runs";
  ASSERT_TRUE(*outcome) << outcome->error().text();
  EXPECT_TRUE(**outcome) << "the update's outcome";
}

TEST(BackgroundStopTest, AStopWhileTheUpdateCheckRunsLetsTheCheckFinish) {
  std::atomic<int> begun{0};
  std::atomic<int> finished{0};
  UpdateCheck check = [&](const AppEnv&) {
    ++begun;
    std::this_thread::sleep_for(300ms);
    ++finished;
  };
  RunningProxy proxy(test_config(), kivtest::free_port(), kTestLocalKey, {{"KIV_TEST_UPDATE_CHECK_MS", "1"}}, {},
                     check);
  ASSERT_TRUE(proxy.listening());
  ASSERT_TRUE(eventually([&] { return begun > 0; }));
  expect_stopped_cleanly(proxy);
  EXPECT_EQ(begun.load(), finished.load()) << "a check was cut off";
}

// Stops at random moments: right after the start (the prefetch reading the
// plan), while a request is forwarded, while the prefetch fetches from a slow
// relay, while the update check runs every millisecond.
TEST(BackgroundStopTest, StopsAtRandomMomentsEndCleanly) {
  std::mt19937 random(std::random_device{}());
  kivtest::HttpServer relay([](const kivtest::HttpRequest&) { return slow_answer(150ms); });
  kivtest::HttpServer api([](const kivtest::HttpRequest&) {
    return kivtest::Script{kivtest::answer_head(200, {"content-length: 4"}), {{100ms, "done"}}};
  });
  std::atomic<int> begun{0};
  std::atomic<int> finished{0};
  for (int run = 0; run < 12; ++run) {
    const auto pause = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(random));
    const bool with_request = run % 2 == 1;
    SCOPED_TRACE("run " + std::to_string(run) + ": stop after " + std::to_string(pause.count()) + " ms" +
                 (with_request ? ", a request in flight" : ""));
    const auto check_time = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 30)(random));
    UpdateCheck check = [&, check_time](const AppEnv&) {
      ++begun;
      std::this_thread::sleep_for(check_time);
      ++finished;
    };
    PairedForPrefetch computer{relay.url(), api.url()};
    RunningProxy proxy(computer.config(), kivtest::free_port(), kTestLocalKey, {{"KIV_TEST_UPDATE_CHECK_MS", "1"}},
                       computer.prepare(), check);
    ASSERT_TRUE(proxy.listening());
    std::optional<test_http::Connection> harness;
    if (with_request) {
      harness.emplace(proxy.port());
      ASSERT_TRUE(harness->send("POST /v1/messages HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(proxy.port()) +
                                "\r\nx-api-key: " + std::string(kTestLocalKey) + "\r\ncontent-length: 2\r\n\r\n{}"));
    }
    std::this_thread::sleep_for(pause);
    expect_stopped_cleanly(proxy);
    if (harness) {
      const auto raw = harness->read_to_end();
      ASSERT_TRUE(raw) << "the request in flight wasn't answered";
      const auto answer = test_http::parse_answer(*raw);
      ASSERT_TRUE(answer) << *raw;
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->body, "4\r\ndone\r\n0\r\n\r\n") << "the whole answer, in chunks";
    }
    EXPECT_EQ(begun.load(), finished.load()) << "a check was cut off";
  }
}

}  // namespace
