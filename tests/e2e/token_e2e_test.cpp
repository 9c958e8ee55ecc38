// `kiv token` as a harness runs it: it makes sure a current proxy answers on
// the port, then prints the local key and one line feed.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "forward_fixture.h"
#include "testing/http_server.h"

namespace {

using namespace std::chrono_literals;
using e2e::listener_pid;
using e2e::SimComputer;

std::string health(std::uint16_t port, const std::string& key) {
  return e2e::http_call(port, {"GET", "/kiv/health", {"authorization: Bearer " + key}, "", {}}).body;
}

std::string stored_local_key(const std::filesystem::path& config_dir) {
  std::ifstream file(config_dir / "secrets.json");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto at = text.find("\"local-proxy-key\"");
  if (at == std::string::npos) return "";
  at = text.find('"', text.find(':', at)) + 1;
  return text.substr(at, text.find('"', at) - at);
}

TEST(TokenE2e, PrintsTheStoredKeyAndStartsAProxyThatServes) {
  SimComputer computer;
  ASSERT_TRUE(computer.pair());
  auto result = computer.token();
  ASSERT_TRUE(e2e::exited_with(result, 0));
  const std::string key = computer.key();
  EXPECT_EQ(result.out, key + "\n");
  EXPECT_EQ(key.size(), 53u);
  EXPECT_TRUE(key.starts_with("kiv-local-"));
  EXPECT_EQ(key, stored_local_key(computer.dir() / "config"));
  EXPECT_EQ(result.err.find("kiv:"), std::string::npos) << result.err;
  EXPECT_NE(health(computer.port(), key).find("{\"kiv\":\""), std::string::npos);
  EXPECT_NE(listener_pid(computer.port()), 0);
}

TEST(TokenE2e, ReusesACurrentProxy) {
  SimComputer computer;
  ASSERT_TRUE(computer.pair());
  ASSERT_TRUE(e2e::exited_with(computer.token(), 0));
  const int serving = listener_pid(computer.port());
  const std::string first_key = computer.key();
  for (int i = 0; i < 3; ++i) {
    auto again = computer.token();
    ASSERT_TRUE(e2e::exited_with(again, 0));
    EXPECT_EQ(again.out, first_key + "\n");
  }
  EXPECT_EQ(listener_pid(computer.port()), serving) << "the running proxy was replaced";
}

// Harnesses run `kiv token` at every key request: with a current proxy it
// starts without libcurl and libsecret (and what they bring); they are
// opened only by the commands that use them.
// OpenSSL is linked into kiv except in sanitizer builds, which compile these
// tests with the same flags.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOpenSslLinkedIn = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kOpenSslLinkedIn = false;
#else
constexpr bool kOpenSslLinkedIn = true;
#endif
#else
constexpr bool kOpenSslLinkedIn = true;
#endif

// The shared objects whose initialisers the loader ran, as LD_DEBUG=libs
// reports them ("calling init: /lib/x86_64-linux-gnu/libc.so.6").
std::vector<std::string> initialised_objects(const std::string& loader_output) {
  std::vector<std::string> objects;
  std::istringstream lines(loader_output);
  constexpr std::string_view kMarker = "calling init: ";
  for (std::string line; std::getline(lines, line);) {
    if (auto at = line.find(kMarker); at != std::string::npos) objects.push_back(line.substr(at + kMarker.size()));
  }
  return objects;
}

// A harness runs `kiv token` at every key request: with a current proxy it
// opens no HTTP, TLS or key-store library, and outside sanitizer builds it
// needs only the C library's objects (the loader, libc, libm).
TEST(TokenE2e, ACurrentProxyIsFoundWithoutLibcurlOrLibsecret) {
  SimComputer computer;
  ASSERT_TRUE(computer.pair());
  ASSERT_TRUE(e2e::exited_with(computer.token(), 0));
  computer.options().env["LD_DEBUG"] = "libs";
  auto result = computer.token();
  computer.options().env.erase("LD_DEBUG");
  ASSERT_TRUE(e2e::exited_with(result, 0));
  const std::vector<std::string> objects = initialised_objects(result.err);
  ASSERT_FALSE(objects.empty()) << "the loader printed nothing";
  EXPECT_EQ(result.err.find("libcurl"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("libsecret"), std::string::npos) << result.err;
  if (!kOpenSslLinkedIn) return;
  for (const std::string& object : objects) {
    SCOPED_TRACE(object);
    const std::string name = std::filesystem::path(object).filename().string();
    EXPECT_TRUE(name.starts_with("ld-linux") || name.starts_with("libc.so") || name.starts_with("libm.so"));
  }
  EXPECT_EQ(result.err.find("libssl"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("libcrypto"), std::string::npos) << result.err;
}

TEST(TokenE2e, ReplacesAProxyWithAnotherFingerprint) {
  SimComputer computer;
  ASSERT_TRUE(computer.pair());
  // Another build: the same program in another file with an older time.
  const auto old_kiv = computer.dir() / "old-kiv";
  std::filesystem::copy_file(KIV_BIN, old_kiv);
  std::filesystem::last_write_time(old_kiv, std::filesystem::file_time_type::clock::now() - 48h);
  kivtest::BackgroundProcess old_proxy(old_kiv.string(), {"proxy"}, computer.options());
  std::string key, old_fingerprint;
  for (int i = 0; i < 200 && old_fingerprint.empty(); ++i) {
    key = stored_local_key(computer.dir() / "config");
    if (!key.empty()) old_fingerprint = health(computer.port(), key);
    if (old_fingerprint.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(old_fingerprint.find("\"kiv\""), std::string::npos);

  auto result = computer.token();
  ASSERT_TRUE(e2e::exited_with(result, 0));
  auto ended = old_proxy.wait(10s);
  ASSERT_TRUE(ended) << "the old proxy was not stopped";
  EXPECT_TRUE(e2e::exited_with(ended, 0));
  const std::string now_serving = health(computer.port(), key);
  EXPECT_NE(now_serving.find("\"kiv\""), std::string::npos);
  EXPECT_NE(now_serving, old_fingerprint);
}

TEST(TokenE2e, AnotherProgramOnThePort) {
  SimComputer computer;
  ASSERT_TRUE(computer.pair());
  // Nothing of kiv ever answers here: the command's own 50 probes run out.
  computer.options().env["KIV_TEST_START_PROBES"] = std::nullopt;
  // A program that answers every connection with plain text.
  kivtest::HttpServer other(
      [](const kivtest::HttpRequest&) {
        return kivtest::Script::closing("HTTP/1.1 200 OK\r\ncontent-length: 5\r\nconnection: close\r\n\r\nhello");
      },
      computer.port());
  auto result = computer.token();
  EXPECT_TRUE(e2e::exited_with(result, 1));
  EXPECT_EQ(result.out, "");
  const std::string port = std::to_string(computer.port());
  EXPECT_NE(result.err.find("kiv: kiv's local proxy didn't start on 127.0.0.1:" + port +
                            ". Run `kiv proxy` to see why, or set KIV_PROXY_PORT if that port is taken\n"),
            std::string::npos)
      << result.err;
}

// Harnesses start several key commands at once on a fresh pairing: every run
// succeeds and prints the one key that stays stored.
TEST(TokenE2e, ConcurrentFirstRunsAgreeOnOneKey) {
  SimComputer computer;
  ASSERT_TRUE(computer.pair());
  constexpr int kRuns = 16;
  std::vector<kivtest::ProcessResult> results(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] { results[i] = kivtest::run_process(KIV_BIN, {"token"}, computer.options()); });
  }
  for (auto& run : runs) run.join();
  const std::string stored = stored_local_key(computer.dir() / "config");
  ASSERT_EQ(stored.size(), 53u);
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    EXPECT_TRUE(e2e::exited_with(results[i], 0));
    EXPECT_EQ(results[i].out, stored + "\n");
  }
  ASSERT_TRUE(e2e::exited_with(computer.token(), 0));  // lets the fixture stop the proxy
}

TEST(TokenE2e, NotPairedPrintsNothing) {
  SimComputer computer;
  auto result = computer.token();
  EXPECT_TRUE(e2e::exited_with(result, 2));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(listener_pid(computer.port()), 0) << "a proxy was started";
}

}  // namespace
