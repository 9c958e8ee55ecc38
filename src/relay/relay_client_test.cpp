/*
 * Tests the relay client against local scripted HTTP servers: the settings helpers, Retry-After
 * parsing, the shape of each sent request, device signing, and how each transport failure maps to
 * an ErrorKind and a message. Each server answers every request with a Script and records what it
 * received, so tests check both the client's result and the bytes that arrived. The helpers below
 * build clients, a fixed device key and header lookups. Proxy tests set process environment
 * variables and unset them again before their assertions can end the test.
 */
#include "relay/relay_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "kiv_version.h"
#include "testing/endless_answer.h"
#include "testing/environment.h"
#include "testing/http_server.h"
#include "testing/memory.h"
#include "testing/ports.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "text.h"

namespace {

using namespace std::chrono_literals;

// Builds a client with the public roots; the default whole-request time-out is 5 s.
RelayClient client_for(const std::string& base, std::chrono::nanoseconds timeout = 5s) {
  auto c = relay_client(base, timeout);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// A 32-byte seed of all 7s gives the same device key on every run.
DeviceKey test_key() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  return std::move(*DeviceKey::from_seed(seed));
}

// Finds the header case-insensitively in a lowered copy but returns the value from the original
// head, skipping the leading CRLF and ": " (the +4). A missing field gives "<absent>", which
// compares like any value; the request line never matches, since a CRLF must come first.
std::string header_value(const std::string& head, const std::string& name) {
  std::string lower = ascii_lower(head);
  auto at = lower.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<absent>";
  auto start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

// Only the alphabet is checked, so an empty string also passes.
bool all_base64url(std::string_view s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

}  // namespace

// 30 s gives 10 s, 5 s stays 5 s, and exactly 10 s stays 10 s.
TEST(RelayClientSettings, ConnectTimeoutIsTheSmallerOfTheTimeoutAndTenSeconds) {
  EXPECT_EQ(connect_timeout_for(30s), 10s);
  EXPECT_EQ(connect_timeout_for(5s), 5s);
  EXPECT_EQ(connect_timeout_for(10s), 10s);
}

// Surrounding spaces and every trailing slash are removed.
TEST(RelayClientSettings, BaseAddressIsTrimmed) {
  auto c = relay_client("  https://relay.example.test///  ", 5s);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->base_url, "https://relay.example.test");
}

// The largest uint64 is read, one more overflows to none; a date, a sign other than one "+", a
// fraction, a DEL byte, non-ASCII bytes or an inner space all give none.
TEST(RetryAfter, ReadsOnlyPlainDecimalSeconds) {
  struct Case {
    const char* raw;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"120", 120},
      {"  120\t", 120},
      {"+120", 120},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"++1", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"12\x7f", std::nullopt},
      {"12\xc3\xa9", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("value '") + c.raw + "'");
    EXPECT_EQ(parse_retry_after(c.raw), c.want);
  }
}

TEST(RelayExecute, SendsTheRequestAsThePartsSay) {
  kivtest::HttpServer server([](const kivtest::HttpRequest&) {
    // Two Retry-After fields are sent; the expected 7 shows the first one is read, with its spaces
    // and its "+" trimmed.
    return kivtest::Script::closing(
        kivtest::closing_answer(201, "{\"ok\":1}", "Retry-After:  +7 \r\nretry-after: 9\r\n"));
  });
  struct Case {
    const char* name;
    std::string base;
    HttpMethod method;
    std::string body;
    std::string request_line;
    std::string content_type;
  };
  // The first base has its own path and a trailing space: trimmed, it becomes .../relay, and the
  // request path is appended, giving /relay/v1/keys.
  const Case cases[] = {
      {"GET under a base address with its own path", server.url() + "/relay/ ", HttpMethod::Get, "",
       "GET /relay/v1/keys HTTP/1.1", "<absent>"},
      {"POST with a body is JSON", server.url(), HttpMethod::Post, "{\"code\":\"A\"}", "POST /v1/keys HTTP/1.1",
       "application/json"},
      {"POST without a body has no content-type", server.url(), HttpMethod::Post, "", "POST /v1/keys HTTP/1.1",
       "<absent>"},
      {"DELETE", server.url(), HttpMethod::Delete, "", "DELETE /v1/keys HTTP/1.1", "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves every case, so the request count is taken first and each round trip must
    // add exactly one request.
    auto before = server.requests().size();
    RelayClient client = client_for(c.base);
    auto response = relay_execute(client, c.method, "/v1/keys", c.body, std::nullopt);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "{\"ok\":1}");
    EXPECT_EQ(response->retry_after, 7u);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& got = requests.back();
    EXPECT_EQ(got.head.substr(0, got.head.find("\r\n")), c.request_line);
    // The user-agent is "kiv/" followed by the version string.
    EXPECT_EQ(header_value(got.head, "user-agent"), "kiv/" KIV_VERSION);
    EXPECT_EQ(header_value(got.head, "content-type"), c.content_type);
    // Without a signer no authorization header is sent.
    EXPECT_EQ(header_value(got.head, "authorization"), "<absent>");
    EXPECT_EQ(got.body, c.body);
  }
}

TEST(RelayExecute, SignedRequestCarriesTheDeviceAuthorizationOfItsPathAndBody) {
  kivtest::HttpServer server(
      [](const kivtest::HttpRequest&) { return kivtest::Script::closing(kivtest::closing_answer(200, "")); });
  DeviceKey key = test_key();
  struct Case {
    const char* name;
    std::string base_path;
    std::string sent_path;  // what the relay sees, and so what must be signed
  };
  const Case cases[] = {
      {"a base address with a path of its own", "/relay", "/relay/v1/credentials"},
      {"dot segments are signed as they are sent, removed", "/relay/x/..", "/relay/v1/credentials"},
  };
  std::string body = "{\"plan\":\"chat\"}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = server.requests().size();
    RelayClient client = client_for(server.url() + c.base_path);
    auto response = relay_execute(client, HttpMethod::Post, "/v1/credentials", body, RequestSigner{key, "dev-1"});
    ASSERT_TRUE(response.has_value()) << response.error().text();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& got = requests.back();
    // "/relay/x/.." plus "/v1/credentials" goes out as /relay/v1/credentials with the dot segments
    // removed, and the signature must cover that sent path rather than the written one.
    EXPECT_TRUE(got.head.starts_with("POST " + c.sent_path + " HTTP/1.1\r\n")) << got.head;
    auto auth = header_value(got.head, "authorization");
    const std::string prefix = "KIV-Device id=dev-1,ts=";
    ASSERT_TRUE(auth.starts_with(prefix)) << auth;
    auto sig_at = auth.find(",sig=");
    ASSERT_NE(sig_at, std::string::npos);
    std::string sig = auth.substr(sig_at + 5);
    // 86 base64url characters without padding hold 64 bytes: 64 × 8 = 512 bits, and 512 / 6 rounds
    // up to 86.
    EXPECT_EQ(sig.size(), 86u);
    EXPECT_TRUE(all_base64url(sig)) << sig;
    // The timestamp between the prefix and ",sig=" is read back, so the whole header can be
    // recomputed with device_authorization_at and compared exactly.
    std::uint64_t ts = std::stoull(auth.substr(prefix.size(), sig_at - prefix.size()));
    EXPECT_EQ(auth, device_authorization_at("POST", c.sent_path, std::nullopt, as_bytes_view(body), key.signing_key(),
                                            "dev-1", ts));
  }
}

TEST(RelayExecute, TransportFailures) {
  // A port that was just free: nothing listens there.
  const int closed_port = kivtest::free_port();
  std::string closed = "http://127.0.0.1:" + std::to_string(closed_port);
  auto result = [](const std::string& base, std::chrono::nanoseconds timeout = 5s) {
    RelayClient client = client_for(base, timeout);
    return relay_execute(client, HttpMethod::Get, "/v1/keys", "", std::nullopt);
  };

  {
    SCOPED_TRACE("closed port");
    auto r = result(closed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::RelayUnreachable);
    EXPECT_EQ(r.error().message, closed + " (Connection refused)");
  }
  {
    SCOPED_TRACE("unknown host");
    auto r = result("http://no-such-host.invalid");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::RelayUnreachable);
    EXPECT_TRUE(r.error().message.starts_with("http://no-such-host.invalid (")) << r.error().message;
  }
  {
    SCOPED_TRACE("a bare host name is no URL; nothing is sent");
    // A base without a scheme is rejected as an invalid URL, a Failed error, and no connection is
    // tried.
    auto r = result("relay.example.test");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Failed);
    EXPECT_TRUE(r.error().message.starts_with("the relay URL relay.example.test is invalid: ")) << r.error().message;
  }
  {
    SCOPED_TRACE("a scheme libcurl won't speak is another failure");
    // A scheme the HTTP client won't speak is also Failed, with the generic "request to the relay
    // failed" message.
    auto r = result("ftp://127.0.0.1:" + std::to_string(closed_port));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Failed);
    EXPECT_TRUE(r.error().message.starts_with("request to the relay failed: ")) << r.error().message;
  }
}

TEST(RelayExecute, TimeOutsAndBrokenAnswers) {
  struct Case {
    const char* name;
    kivtest::HttpServer::Handler answer;
    std::string want_suffix;  // after the base address
  };
  const Case cases[] = {
      {"no answer within the time-out",
       [](const kivtest::HttpRequest&) {
         // The server stalls for 60 s before answering anything, so the 400 ms time-out ends the
         // wait for the headers.
         return kivtest::Script{"", {{60s, ""}}, true};
       },
       " (operation timed out)"},
      {"headers, then the body stalls past the time-out",
       [](const kivtest::HttpRequest&) {
         // Ten body bytes are promised but only three come before the stall, so the body phase
         // times out; the message is then the bare base address.
         return kivtest::Script{"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc", {{60s, ""}}, true};
       },
       ""},
      {"the body ends early",
       [](const kivtest::HttpRequest&) {
         // A hundred bytes are promised, three are sent, and the connection closes.
         return kivtest::Script::closing("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nabc");
       },
       ""},
      {"the connection closes without an answer",
       [](const kivtest::HttpRequest&) { return kivtest::Script::closing(""); }, " ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::HttpServer server(c.answer);
    RelayClient client = client_for(server.url(), 400ms);
    auto started = std::chrono::steady_clock::now();
    auto r = relay_execute(client, HttpMethod::Get, "/v1/account", "", std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::RelayUnreachable);
    EXPECT_TRUE(r.error().message.starts_with(server.url() + c.want_suffix)) << r.error().message;
    // An empty suffix means the message must be exactly the base address, with no cause after it.
    if (c.want_suffix.empty()) {
      EXPECT_EQ(r.error().message, server.url());
    }
    // Far below the server's stall: the client's own time-out ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }
}

// Relay records are small: an answer past 1 MiB is an unexpected response,
// and no more of it is read.
TEST(RelayExecute, AnAnswerPastOneMebibyteIsUnexpected) {
  kivtest::HttpServer server([](const kivtest::HttpRequest&) {
    // 2 << 20 is 2 MiB, twice the 1048576-byte bound.
    return kivtest::Script::closing(kivtest::closing_answer(200, std::string(2 << 20, 'x')));
  });
  RelayClient client = client_for(server.url());
  auto r = relay_execute(client, HttpMethod::Get, "/v1/keys", "", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Failed);
  EXPECT_EQ(r.error().message, "the relay sent an unexpected response to /v1/keys: more than 1048576 bytes");

  // Exactly 1 << 20 bytes are accepted, so the bound includes its limit.
  kivtest::HttpServer exact([](const kivtest::HttpRequest&) {
    return kivtest::Script::closing(kivtest::closing_answer(200, std::string(1 << 20, 'x')));
  });
  RelayClient exact_client = client_for(exact.url());
  auto whole = relay_execute(exact_client, HttpMethod::Get, "/v1/keys", "", std::nullopt);
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  EXPECT_EQ(whole->body.size(), std::size_t{1} << 20);
}

// Something on the relay's address that doesn't speak HTTP (a wrong port, a
// captive portal) means the relay can't be reached: status 5.
TEST(RelayExecute, AnAnswerThatIsNotHttpIsUnreachable) {
  // A banner from another protocol, free text, and a status line whose code isn't a number.
  const char* answers[] = {
      "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n",
      "hello, this is no status line\n",
      "HTTP/1.1 abc OK\r\ncontent-length: 0\r\n\r\n",
  };
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    kivtest::HttpServer server([&](const kivtest::HttpRequest&) { return kivtest::Script::closing(answer); });
    RelayClient client = client_for(server.url());
    auto r = relay_execute(client, HttpMethod::Get, "/v1/account", "", std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::RelayUnreachable) << r.error().text();
    // RelayUnreachable gives exit status 5.
    EXPECT_EQ(r.error().exit_status(), 5);
    EXPECT_TRUE(r.error().message.starts_with(server.url() + " (")) << r.error().message;
  }
}

// Framing without end (a chunk-size line, trailers) past the relay's 1 MiB
// answer bound is no answer: the relay can't be reached, and the client holds
// a few KiB of the 128 MiB sent, however fast it comes.
TEST(RelayExecute, FramingWithoutEndIsUnreachable) {
  const std::string chunked = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  const std::string trailer_lines = kivtest::field_lines("x-trailer");
  struct Case {
    const char* name;
    std::string head;
    std::string filler;
  };
  // The first case opens a chunk and then a chunk extension that never ends; the second sends a
  // whole 2-byte chunk and the last chunk, then trailer field lines without end.
  const Case cases[] = {
      {"chunk-size line", chunked + "1;x=", std::string(64 * 1024, 'a')},
      {"trailers", chunked + "2\r\n{}\r\n0\r\n", trailer_lines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sends the head, then the filler repeated until 128 MiB (128 << 20) have gone.
    kivtest::EndlessAnswer endless(c.head, c.filler, std::size_t{128} << 20);
    // The 30 s time-out is far longer than the read should take, so the answer bound rather than
    // the timer must end it.
    RelayClient client = client_for(endless.server.url(), 30s);
    kivtest::MemoryWatch memory;
    auto r = relay_execute(client, HttpMethod::Post, "/v1/pair", "{\"code\":\"A\"}", std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::RelayUnreachable) << r.error().text();
    EXPECT_EQ(r.error().message, endless.server.url());
    ::testing::Test::RecordProperty(std::string("growth_kib ") + c.name, std::to_string(memory.growth() / 1024));
    // Memory growth must stay under 16 MiB while 128 MiB are offered; the growth in KiB is also
    // recorded as a test property.
    EXPECT_LT(memory.growth(), std::size_t{16} << 20) << "sent " << endless.sent();
  }
}

TEST(RelayExecute, BodyGetsItsOwnTimeOutAfterTheHeaders) {
  // Headers after 1.3 s and the body 1.3 s later: each phase stays within
  // 2.5 s, the two together don't (the margin is for a loaded machine, where
  // a sanitizer build's answer may come a second late).
  kivtest::HttpServer server([](const kivtest::HttpRequest&) {
    // Two 1.3 s waits: 1.3 s per phase fits the 2.5 s time-out, their 2.6 s total doesn't, so
    // success shows the body gets its own time-out.
    return kivtest::Script{"", {{1300ms, "HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\n"}, {1300ms, "done"}}, true};
  });
  RelayClient client = client_for(server.url(), 2500ms);
  auto r = relay_execute(client, HttpMethod::Get, "/v1/keys", "", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "done");
}

TEST(RelayExecute, PeerResetWhileSendingIsUnreachable) {
  // The server reads at most 1024 bytes and then closes with a reset, so the 8 MiB (8 << 20) body
  // can't all be sent and the send fails.
  kivtest::HttpServer server([](kivtest::Socket peer) {
    char buf[1024];
    (void)kivtest::receive_some(peer, buf);
    kivtest::reset_on_close(peer);
  });
  RelayClient client = client_for(server.url());
  std::string body(8 << 20, 'a');
  auto r = relay_execute(client, HttpMethod::Post, "/v1/pair", body, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::RelayUnreachable) << r.error().message;
  EXPECT_TRUE(r.error().message.starts_with(server.url() + " (")) << r.error().message;
}

TEST(RelayExecute, ControlCharacterInTheDeviceIdSendsNothing) {
  kivtest::HttpServer server(
      [](const kivtest::HttpRequest&) { return kivtest::Script::closing(kivtest::closing_answer(200, "")); });
  DeviceKey key = test_key();
  RelayClient client = client_for(server.url());
  // CR LF in the device id would start a new header line; the request is refused before sending,
  // so the server records nothing.
  auto r = relay_execute(client, HttpMethod::Get, "/v1/account", "", RequestSigner{key, "dev\r\nx-injected: 1"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Failed);
  EXPECT_TRUE(r.error().message.starts_with("request to the relay failed: ")) << r.error().message;
  EXPECT_TRUE(server.requests().empty());
}

TEST(RelayExecute, ProxiesComeFromTheEnvironment) {
  kivtest::HttpServer proxy(
      [](const kivtest::HttpRequest&) { return kivtest::Script::closing(kivtest::closing_answer(200, "via")); });
  // Both spellings of no_proxy are unset so that nothing exempts the relay host from the proxy.
  kivtest::set_env("http_proxy", proxy.url());
  kivtest::unset_env("no_proxy");
  kivtest::unset_env("NO_PROXY");
  // A .invalid host can't resolve, so an answer proves the request went through the proxy, which
  // receives the full URL in the request line.
  RelayClient client = client_for("http://relay.example.invalid");
  auto r = relay_execute(client, HttpMethod::Get, "/v1/keys", "", std::nullopt);
  // Unset before the assertions, so a failing one can't leave the proxy set for later tests.
  kivtest::unset_env("http_proxy");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "via");
  // Only this request counts: a parallel test that probes a port it found
  // free may reach this server once it holds that port.
  const auto requests = proxy.requests();
  const auto via_proxy = std::ranges::count_if(requests, [](const kivtest::HttpRequest& request) {
    return request.head.starts_with("GET http://relay.example.invalid/v1/keys HTTP/1.1\r\n");
  });
  EXPECT_EQ(via_proxy, 1) << requests.size() << " requests reached the proxy";
}

TEST(RelayExecute, HttpsGoesThroughTheProxyInATunnelAndNoProxyHostsDirectly) {
  kivtest::HttpServer proxy([](const kivtest::HttpRequest&) {
    return kivtest::Script::closing("HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n");
  });
  kivtest::HttpServer relay(
      [](const kivtest::HttpRequest&) { return kivtest::Script::closing(kivtest::closing_answer(200, "direct")); });
  // The clients are made while the variables are set and used only after they are unset, so the
  // test relies on proxy settings being taken when a client is made.
  kivtest::set_env("https_proxy", proxy.url());
  kivtest::set_env("http_proxy", proxy.url());
  kivtest::set_env("no_proxy", "example.test, 127.0.0.1");
  RelayClient tunnelled = client_for("https://relay.example.invalid");
  RelayClient direct = client_for(relay.url());
  kivtest::unset_env("https_proxy");
  kivtest::unset_env("http_proxy");
  kivtest::unset_env("no_proxy");

  auto refused = relay_execute(tunnelled, HttpMethod::Get, "/v1/keys", "", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::RelayUnreachable);
  // The proxy's 403 to the tunnel request ends as RelayUnreachable, with the tunnel failure as the
  // cause.
  EXPECT_EQ(refused.error().message, "https://relay.example.invalid (CONNECT tunnel failed, response 403)");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // With no port in the base address, the tunnel goes to 443.
  EXPECT_TRUE(proxy.requests()[0].head.starts_with("CONNECT relay.example.invalid:443 HTTP/1.1\r\n"))
      << proxy.requests()[0].head;

  auto r = relay_execute(direct, HttpMethod::Get, "/v1/keys", "", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "direct");
  // The direct request never reached the proxy, so its count is still one.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// The cause in the parenthesis is the innermost one, short: the system's,
// the resolver's, or the client's own time-out.
TEST(RelayExecute, CausesAreShort) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(kivtest::free_port());
  // The server stalls 900 ms, three times the 300 ms time-out used below.
  kivtest::HttpServer silent([](const kivtest::HttpRequest&) { return kivtest::Script{"", {{900ms, ""}}, true}; });
  struct Case {
    const char* name;
    std::string base;
    std::string cause;
  };
  // Each cause must match exactly: the system's refusal, the resolver's failure, or the client's
  // own time-out.
  const Case cases[] = {
      {"refused", closed, "Connection refused"},
      {"unknown host", "http://no-such-host.invalid", "Host not found"},
      {"time-out", silent.url(), "operation timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayClient client = client_for(c.base, 300ms);
    auto r = relay_execute(client, HttpMethod::Get, "/v1/keys", "", std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::RelayUnreachable);
    EXPECT_EQ(r.error().message, c.base + " (" + c.cause + ")");
  }
}
