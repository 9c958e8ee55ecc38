/*
 * Tests the control client against small local servers. CannedServer answers every request with
 * fixed bytes and keeps the request heads, so a test can check both what the probe made of the
 * answer and exactly what it sent. Other tests use a freed port, a listener that never accepts,
 * and proxy variables in the environment to cover no answer, the 2 s limit and proxy bypass. Each
 * test points the client at its server through KIV_PROXY_PORT in the AppEnv's env snapshot.
 */
#include "proxy/proxy_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "kiv_version.h"
#include "testing/environment.h"
#include "testing/http_server.h"
#include "testing/ports.h"
#include "testing/sockets.h"

namespace {

// A listener that answers every request with the same bytes and keeps the
// request heads it saw.
class CannedServer {
 public:
  explicit CannedServer(std::string answer)
      : server_(
            [answer = std::move(answer)](const kivtest::HttpRequest&) { return kivtest::Script::closing(answer); }) {}

  AppEnv env() const {
    AppEnv env;
    // The port goes only into the snapshot's KIV_PROXY_PORT, so the process environment is left
    // alone.
    env.env_snapshot["KIV_PROXY_PORT"] = std::to_string(server_.port());
    return env;
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> heads;
    for (const auto& r : server_.requests()) heads.push_back(r.head);
    return heads;
  }

 private:
  kivtest::HttpServer server_;
};

std::string http_answer(std::string_view status, std::string_view body) {
  // The answer carries both a content-length and connection: close, so the client can end the body
  // either way.
  return "HTTP/1.1 " + std::string(status) + "\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\nconnection: close\r\n\r\n" + std::string(body);
}

TEST(ProbeProxyTest, OnlyAHealthObjectWithAStringCounts) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> fingerprint;
  };
  const std::vector<Case> cases = {
      {"health answer", http_answer("200 OK", R"({"kiv":"abc"})"), "abc"},
      {"any status", http_answer("500 Internal Server Error", R"({"kiv":"abc","x":1})"), "abc"},
      {"plain text", http_answer("200 OK", "hello, I'm not kiv"), std::nullopt},
      {"kiv is a number", http_answer("200 OK", R"({"kiv":5})"), std::nullopt},
      {"not an object", http_answer("200 OK", R"(["abc"])"), std::nullopt},
      {"refusal without kiv",
       http_answer("401 Unauthorized", R"({"type":"error","error":{"type":"authentication_error","message":"x"}})"),
       std::nullopt},
      {"not HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n", std::nullopt},
      {"endless answer", http_answer("200 OK", R"({"kiv":"abc"})" + std::string(1 << 20, ' ')), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.answer);
    EXPECT_EQ(probe_proxy(server.env(), Secret("kiv-local-key")), c.fingerprint);
  }
}

TEST(ProbeProxyTest, RequestCarriesTheKeyAndNothingElseOfItsOwn) {
  CannedServer server(http_answer("200 OK", R"({"kiv":"abc"})"));
  ASSERT_TRUE(probe_proxy(server.env(), Secret("kiv-local-key")));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /kiv/health HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("\r\nauthorization: Bearer kiv-local-key\r\n"), std::string::npos) << requests[0];
  // No User-Agent header may appear; the key is the only header the test asks for.
  EXPECT_EQ(requests[0].find("User-Agent"), std::string::npos) << requests[0];
}

TEST(ProbeProxyTest, ProxiesFromTheEnvironmentAreIgnored) {
  CannedServer server(http_answer("200 OK", R"({"kiv":"abc"})"));
  // Port 1 on loopback reaches nothing, so getting "abc" back shows these variables were not used.
  // They are unset right after the call, before the check.
  kivtest::set_env("http_proxy", "http://127.0.0.1:1");
  kivtest::set_env("ALL_PROXY", "http://127.0.0.1:1");
  const auto fingerprint = probe_proxy(server.env(), Secret("k"));
  kivtest::unset_env("http_proxy");
  kivtest::unset_env("ALL_PROXY");
  EXPECT_EQ(fingerprint, "abc");
}

TEST(ProbeProxyTest, NothingListeningGivesNone) {
  AppEnv env;
  // Bound a moment ago and let go: the port refuses connections.
  env.env_snapshot["KIV_PROXY_PORT"] = std::to_string(kivtest::free_port());
  EXPECT_EQ(probe_proxy(env, Secret("k")), std::nullopt);
}

// A listener whose connections complete in the kernel's backlog but are never
// accepted or answered: the probe gives up at the 2 s limit.
TEST(ProbeProxyTest, SilentListenerGivesNoneAtTheLimit) {
  // Queued connections still complete in the kernel's backlog of 16, so the connect succeeds and
  // only the read waits.
  const kivtest::Socket listener = kivtest::listen_loopback(0, 16);
  ASSERT_NE(listener, kivtest::kNoSocket);
  AppEnv env;
  env.env_snapshot["KIV_PROXY_PORT"] = std::to_string(kivtest::local_port(listener));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_proxy(env, Secret("k")), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  kivtest::close_socket(listener);
  // 1900 ms rather than 2 s leaves room for clock granularity.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  // The listener never answers: any end well short of forever is the limit's.
  EXPECT_LT(took, std::chrono::seconds(60));
}

TEST(ProbeProxyTest, ChunkedAndCloseDelimitedAnswersAreRead) {
  struct Case {
    const char* name;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\n{\"kiv\r\n8\r\n\":\"abc\"}\r\n0\r\n\r\n"},
      {"ends at close", "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n{\"kiv\":\"abc\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.answer);
    EXPECT_EQ(probe_proxy(server.env(), Secret("k")), "abc");
  }
}

TEST(StopProxyTest, NoHealthAnswerMeansOneProbeAndNoStop) {
  // A 404 with a non-JSON body makes the first probe give none, so no stop request is sent.
  CannedServer server(http_answer("404 Not Found", "no"));
  stop_proxy_and_wait(server.env(), Secret("k"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /kiv/health ")) << requests[0];
}

TEST(StopProxyTest, StopIsAnEmptyPost) {
  CannedServer server(http_answer("204 No Content", ""));
  stop_proxy(server.env(), Secret("k"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("POST /kiv/stop HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("\r\nauthorization: Bearer k\r\n"), std::string::npos);
  // The POST has no content-type header.
  EXPECT_EQ(requests[0].find("content-type"), std::string::npos);
}

TEST(WaitForProxyTest, AnotherFingerprintIsNeverAccepted) {
  CannedServer server(http_answer("200 OK", R"({"kiv":"other"})"));
  const auto start = std::chrono::steady_clock::now();
  // 50 probes 100 ms apart take at least 5 s, and each one sends its own request.
  EXPECT_FALSE(wait_for_proxy_fingerprint(server.env(), Secret("k"), "expected"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(server.requests().size(), 50u);
  // The same server, asked for the fingerprint it reports, is accepted on the first probe.
  EXPECT_TRUE(wait_for_proxy_fingerprint(server.env(), Secret("k"), "other"));
}

// Sanitizer builds start slower: a test build may wait for more probes, and a
// value that isn't a whole number from 1 (blanks around it aside) leaves the 50.
TEST(WaitForProxyTest, TheTestBuildsProbeCount) {
  struct Case {
    const char* value;
    int probes;
  };
  // " 7 " gives 7, so blanks around the value are dropped before it is parsed; 0, negatives,
  // trailing text and empty keep the default.
  const Case cases[] = {{"200", 200}, {"1", 1}, {"0", 50}, {"-3", 50}, {"12x", 50}, {"", 50}, {" 7 ", 7}};
  AppEnv env;
  EXPECT_EQ(proxy_start_probes(env), 50);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    env.env_snapshot["KIV_TEST_START_PROBES"] = c.value;
    // A release build ignores the variable and always gives 50.
    EXPECT_EQ(proxy_start_probes(env), KIV_RELEASE_BUILD ? 50 : c.probes);
  }
#if !KIV_RELEASE_BUILD
  CannedServer server(http_answer("200 OK", R"({"kiv":"other"})"));
  AppEnv counted = server.env();
  counted.env_snapshot["KIV_TEST_START_PROBES"] = "3";
  // With 3 probes the wait gives up after exactly three requests.
  EXPECT_FALSE(wait_for_proxy_fingerprint(counted, Secret("k"), "expected"));
  EXPECT_EQ(server.requests().size(), 3u);
#endif
}

}  // namespace
