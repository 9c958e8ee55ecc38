// The CPU a new HTTPS connection costs: N requests to a TLS server, each on
// a new connection (handshake, chain and host-name check, one small GET).
// "api": the proxy's client to the model API, on one io thread, with the pin
// check. "relay": the relay client as a command makes it (a new RelayClient
// each time: its blocking client and private io context, then one round
// trip; "localhost" is resolved, as a relay's name is). Prints the process
// CPU time (user + system) per connection, after one warm-up request that
// builds the shared TLS context (the roots are parsed then, once).
//
// usage: kiv-bench-tls api PORT ROOT_PEM PIN [N]
//        kiv-bench-tls relay PORT ROOT_PEM [N]
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/client.h"
#include "proxy/trust.h"
#include "relay/relay_client.h"

namespace asio = boost::asio;

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

asio::awaitable<bool> one_request(HttpClient& client, const std::string& url) {
  // The executor first: GCC 12 mishandles temporaries beside a co_await.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto transfer = client.start(ClientRequest{"GET", url, {}, nullptr}, executor);
  HeadResult head = co_await transfer->head();
  if (!head) {
    std::fprintf(stderr, "kiv-bench-tls: %s\n", head.error().innermost().c_str());
    co_return false;
  }
  bool end = head->body_complete;
  while (!end) {
    ChunkResult chunk = co_await transfer->read();
    if (!chunk) co_return false;
    end = chunk->end;
  }
  co_return true;
}

int relay_connections(const std::string& base, const std::filesystem::path& root, int n) {
  int failures = 0;
  const auto one = [&] {
    auto client = relay_client_new(base, std::chrono::seconds(10), root);
    if (!client) {
      std::fprintf(stderr, "kiv-bench-tls: %s\n", client.error().text().c_str());
      return false;
    }
    auto answer = relay_execute(*client, HttpMethod::Get, "/sim/counts", "", std::nullopt);
    if (!answer) std::fprintf(stderr, "kiv-bench-tls: %s\n", answer.error().text().c_str());
    return answer.has_value();
  };
  if (!one()) ++failures;
  const double start = cpu_seconds();
  for (int i = 0; i < n; ++i) {
    if (!one()) ++failures;
  }
  const double per = (cpu_seconds() - start) / n;
  std::printf("tls_connection_cpu_us %.0f\nfailures %d\n", per * 1e6, failures);
  return failures == 0 ? 0 : 1;
}

int usage() {
  std::fprintf(stderr, "usage: kiv-bench-tls api PORT ROOT_PEM PIN [N] | kiv-bench-tls relay PORT ROOT_PEM [N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string mode = argv[1];
  if (mode == "relay") {
    return relay_connections(std::string("https://localhost:") + argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 200);
  }
  if (mode != "api" || argc < 5) return usage();
  const std::string url = std::string("https://localhost:") + argv[2] + "/sim/counts";
  const int n = argc > 5 ? std::atoi(argv[5]) : 200;
  auto api = model_api_client_for(url, ModelApiTrust{{argv[4]}, std::filesystem::path(argv[3])});
  if (!api) {
    std::fprintf(stderr, "kiv-bench-tls: %s\n", api.error().message.c_str());
    return 1;
  }
  HttpClientOptions options;
  options.tls = api->tls;
  options.connect_timeout = api->connect_timeout;
  options.resolve = {{"localhost", "127.0.0.1"}};
  auto client = HttpClient::make(options);
  if (!client) {
    std::fprintf(stderr, "kiv-bench-tls: %s\n", client.error().message.c_str());
    return 1;
  }
  asio::io_context io(1);
  int failures = 0;
  double start = 0;
  // Named, and alive until the end: GCC 12 destroys the captures of a
  // coroutine lambda written as a temporary.
  auto run = [&]() -> asio::awaitable<void> {
    if (!co_await one_request(**client, url)) ++failures;
    start = cpu_seconds();
    for (int i = 0; i < n; ++i) {
      (*client)->clear_idle();  // every request on a new connection
      if (!co_await one_request(**client, url)) ++failures;
    }
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  const double per = (cpu_seconds() - start) / n;
  std::printf("tls_connection_cpu_us %.0f\nfailures %d\n", per * 1e6, failures);
  return failures == 0 ? 0 : 1;
}
