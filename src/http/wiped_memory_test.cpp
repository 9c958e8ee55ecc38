// Credentials left in freed memory (testing/freed_memory.h searches every
// block freed while it watches): a buffer that held a credential and was freed
// without a wipe is seen, whoever freed it and however (a destructor, a
// coroutine frame dropped mid-write).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "http/fetch.h"
#include "testing/freed_memory.h"
#include "testing/http_server.h"

namespace {

using namespace std::chrono_literals;
using kivtest::FreedBlocksWith;

// A server that never answers and reads nothing for a second, well past a
// request's time-out: a large request's write can't finish in time, and a
// proxy's CONNECT gets no answer. Then it reads what comes until the client
// has gone (under wine a socket's pending write ends only so, and the
// client's context waits for it as it goes) or `done`.
kivtest::HttpServer::RawHandler never_answers(const std::atomic<bool>& done) {
  return [&done](kivtest::Socket socket) {
    const auto deaf_until = std::chrono::steady_clock::now() + 1s;
    while (!done.load() && std::chrono::steady_clock::now() < deaf_until) std::this_thread::sleep_for(10ms);
    std::array<char, 64 * 1024> sink;
    kivtest::set_receive_limit(socket, 100ms);
    while (!done.load()) {
      const std::ptrdiff_t n = kivtest::receive_some(socket, sink);
      if (n == 0 || n == kivtest::kReceiveFailed) return;
    }
  };
}

// A request whose transfer is dropped mid-write (or mid-set-up) when its time
// runs out, the fetcher's context and everything on it with it: no block
// freed meanwhile holds the credential or the proxy's.
TEST(WipedMemory, ARequestDroppedMidWriteLeavesNoCredentialBehind) {
  std::atomic<bool> done{false};
  kivtest::HttpServer server(never_answers(done));
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = true; }
  } ends_with_the_test{done};
  const std::string port = std::to_string(server.port());
  // The credential and the proxy's, as the Proxy-Authorization field carries it
  // ("kivproxyuser:kivproxysecret" in base64).
  const std::string bearer = "Bearer kiv1.wiped-memory-test-credential-" + std::string(40, 'c');
  const std::string proxy_credential = "a2l2cHJveHl1c2VyOmtpdnByb3h5c2VjcmV0";
  const std::string proxy = "http://kivproxyuser:kivproxysecret@127.0.0.1:" + port;
  struct Case {
    const char* name;
    std::string url;
    HttpProxies proxies;
  };
  const Case cases[] = {
      {"directly, the write stalls", "http://127.0.0.1:" + port + "/v1/x", {}},
      {"through a proxy, the write stalls", "http://api.test/v1/x", {proxy, "", ""}},
      {"a tunnel the proxy doesn't answer", "https://api.test/v1/x", {"", proxy, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientOptions options;
    if (c.url.starts_with("https:")) options.tls = tls_config({}, std::nullopt).value();
    options.proxies = c.proxies;
    HttpFetcher fetcher = HttpFetcher::make(std::move(options)).value();
    FetchRequest request{.method = "POST",
                         .url = c.url,
                         .headers = {{"authorization", bearer}},
                         .body = std::string(32 << 20, 'b'),
                         .timeout = 300ms};
    FreedBlocksWith freed(bearer, proxy_credential);
    Fetched got = fetcher.fetch(std::move(request));
    const int found = freed.stop();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().cause.stage, HttpFailure::Stage::TimedOut) << got.error().cause.innermost();
    EXPECT_EQ(found, 0) << "freed blocks held a credential";
  }
}

}  // namespace
