// Setting a connection up: resolving, connecting, the proxy tunnel, TLS and
// the pin check, all within the connect time-out.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/connection.h"
#include "http/user_agent.h"
#include "http/write_all.h"
#include "platform/error_text.h"
#include "platform/socket_options.h"
#include "secret.h"
#include "text.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace http_client;

namespace {

// Completion token that hands back the error as the first element of a tuple instead of throwing,
// so each await below checks its own error.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// TCP keep-alive on client connections: a peer that vanished is found within
// a few minutes; a live peer answers the probes, however long a stream pauses.
constexpr int kKeepAliveIdle = 60;
constexpr int kKeepAliveInterval = 15;
// A peer counts as gone after the idle time plus four unanswered probes at this interval: 60 + 4 ×
// 15 = 120.
constexpr int kKeepAliveProbes = 4;
// A proxy's answer to CONNECT is a head alone; one larger than this is no answer.
constexpr std::size_t kTunnelAnswerLimit = 64 * 1024;

// Called only once the connect has succeeded. The error of each option is dropped, so a socket
// that refuses one still carries the exchange.
void set_socket_options(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  set_tcp_keepalive_timing(static_cast<std::uintptr_t>(socket.native_handle()), kKeepAliveIdle, kKeepAliveInterval,
                           kKeepAliveProbes);
  // Writes that can finish at once are done in place (write_all).
  socket.non_blocking(true, ignored);
}

// The names under "localhost" are this machine, whatever the resolver says
// (as libcurl has them, and as the name's reservation says); "localhost"
// itself is left to the resolver, which knows it.
bool is_loopback_name(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  // Trailing dots are stripped first. For "a.localhost.", that leaves "a.localhost", which is 11
  // characters and ends in ".localhost" under any case, so it is true. "localhost" (9 characters)
  // and ".localhost" (10) fail the length test.
  return host.size() > 10 && ascii_iequals(host.substr(host.size() - 10), ".localhost");
}

// The status of a proxy's answer head ("HTTP/1.1 200 Connection established"), or 0.
unsigned tunnel_status(std::string_view head) {
  // Needs "HTTP/1.x", a blank at index 8 and three digits at 9 to 11. "HTTP/1.1 407 Proxy
  // Authentication Required" gives 407, while "HTTP/2 200" or "HTTP/1.1 20x" give 0.
  if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[8] != ' ') return 0;
  unsigned status = 0;
  for (char c : head.substr(9, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  return status;
}

// Asks the proxy for a byte stream to the target, then requires a 2xx answer. It runs only for TLS
// targets, so the TLS that follows is spoken end to end with the origin, not with the proxy.
asio::awaitable<std::optional<HttpFailure>> open_tunnel(Connection& connection, const Route& route) {
  // An IPv6 host is bracketed so its colons don't run into the port: "::1" and 443 give
  // "[::1]:443".
  const std::string authority =
      (route.target.host.find(':') != std::string::npos ? "[" + route.target.host + "]" : route.target.host) + ":" +
      std::to_string(route.target.port);
  // Made at its full size (no reallocation leaves a copy of the proxy's
  // credential behind) and wiped however the set-up ends.
  const std::string_view credential = route.proxy->authorization.view();
  std::string text;
  // The exact length of the appends below: 8 "CONNECT ", 17 " HTTP/1.1\r\nHost: ", 2 "\r\n", 21
  // "Proxy-Authorization: ", 12 "User-Agent: " and 4 "\r\n\r\n". Any text added to the head must
  // be counted here too.
  text.reserve(8 + authority.size() + 17 + authority.size() + 2 +
               (credential.empty() ? 0 : 21 + credential.size() + 2) + 12 + kUserAgent.size() + 4);
  text.append("CONNECT ").append(authority).append(" HTTP/1.1\r\nHost: ").append(authority).append("\r\n");
  if (!credential.empty()) text.append("Proxy-Authorization: ").append(credential).append("\r\n");
  text.append("User-Agent: ").append(kUserAgent).append("\r\n\r\n");
  Secret head = Secret::adopt(text);
  boost::system::error_code error = co_await write_all(connection.socket, asio::buffer(head.data(), head.size()));
  // Wiped as soon as it is written, before waiting on the proxy.
  head = Secret();
  if (error) {
    co_return failure(HttpFailure::Stage::Connect,
                      {"Failure when sending data to the proxy", system_error_text(error)});
  }
  // The origin speaks only after the client's hello, so nothing follows the head.
  std::string answer;
  // The answer head may not exceed 64 KiB. An answer that has no blank line within that limit, or
  // that closes early, ends here as an error.
  auto [read_error, n] = co_await asio::async_read_until(
      connection.socket, asio::dynamic_buffer(answer, kTunnelAnswerLimit), "\r\n\r\n", kAwait);
  if (read_error) {
    co_return failure(HttpFailure::Stage::Connect, {"Failure when receiving data from the proxy",
                                                    "Proxy CONNECT aborted: " + system_error_text(read_error)});
  }
  // n ends just past the blank line. A malformed head gives 0, and 0 / 100 is 0, so it fails as
  // "response 0", just as 407 fails as "response 407".
  const unsigned status = tunnel_status(std::string_view(answer).substr(0, n));
  if (status / 100 != 2) {
    co_return failure(HttpFailure::Stage::Connect, {"Failure when receiving data from the proxy",
                                                    "CONNECT tunnel failed, response " + std::to_string(status)});
  }
  co_return std::nullopt;
}

// Keeps the TLS stream on the connection for later reads and writes. It binds the check to the
// target, runs the handshake and then compares the leaf key with the pins.
asio::awaitable<std::optional<HttpFailure>> start_tls(Connection& connection, const Route& route,
                                                      const HttpClientOptions& options, SSL_CTX* context) {
  const auto tls_failure = [](std::string detail) {
    return failure(HttpFailure::Stage::Other, {"SSL connect error", std::move(detail)});
  };
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) co_return tls_failure("couldn't start TLS");
  connection.tls = std::make_unique<TlsStream>(ShortReadSocket(connection.socket), ssl);
  const std::string& host = route.target.host;
  // A name gets SNI and a host check in which a wildcard must be a whole label. An address literal
  // gets no SNI and is checked as an IP instead.
  if (!route.target.host_is_ip) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1) co_return tls_failure("couldn't set the host name to check");
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
    co_return tls_failure("couldn't set the address to check");
  }
  auto [error] = co_await connection.tls->async_handshake(asio::ssl::stream_base::client, kAwait);
  if (error) {
    // A verify result other than OK means the chain or the name was rejected, and that reason is
    // named. Any other handshake error is reported by its system text.
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
      co_return failure(HttpFailure::Stage::Other,
                        {"SSL peer certificate or SSH remote key was not OK",
                         std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verified)});
    }
    co_return tls_failure(system_error_text(error));
  }
  // The chain and the name have passed; now the key itself, before any byte is sent.
  const TlsConfig& tls = *options.tls;
  // With no pins configured, the chain and name check alone decide.
  if (!tls.pins.empty() && !leaf_key_is_pinned(tls, SSL_get0_peer_certificate(ssl))) {
    co_return failure(HttpFailure::Stage::Other,
                      {"SSL: public key does not match pinned public key", std::string(kPinMismatchMessage)});
  }
  co_return std::nullopt;
}

// Reaches the proxy when the route has one, otherwise the target. The steps run in order: resolve,
// try each endpoint, set socket options, tunnel when needed, then TLS.
asio::awaitable<std::optional<HttpFailure>> establish(const asio::any_io_executor& executor,
                                                      const ConnectionPtr& connection, const HttpClientOptions& options,
                                                      SSL_CTX* context) {
  const Route& route = connection->route;
  const std::string& host = route.proxy ? route.proxy->host : route.target.host;
  const std::uint16_t port = route.proxy ? route.proxy->port : route.target.port;
  std::string address_text = host;
  // The name is matched in any case, and the last matching entry wins because the loop never stops
  // early.
  for (const auto& [name, address] : options.resolve) {
    if (ascii_iequals(name, host)) address_text = address;
  }
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code error;
  // An address literal, whether written in the URL or given by an override, skips the resolver.
  const auto literal = asio::ip::make_address(address_text, error);
  if (!error) {
    endpoints.emplace_back(literal, port);
  } else if (is_loopback_name(address_text)) {
    endpoints.emplace_back(asio::ip::address_v4::loopback(), port);
    endpoints.emplace_back(asio::ip::address_v6::loopback(), port);
  } else {
    tcp::resolver resolver(executor);
    boost::system::error_code resolve_error;
    tcp::resolver::results_type results;
    // Resolves on the calling thread, blocking it until done.
    if (options.resolve_in_place) {
      results = resolver.resolve(address_text, std::to_string(port), resolve_error);
    } else {
      std::tie(resolve_error, results) = co_await resolver.async_resolve(address_text, std::to_string(port), kAwait);
    }
    if (resolve_error) {
      co_return failure(
          HttpFailure::Stage::Connect,
          {route.proxy ? "Couldn't resolve proxy name" : "Couldn't resolve host name",
           "Could not resolve " + std::string(route.proxy ? "proxy" : "host") + ": " + host, "Host not found"});
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // Starts as host_not_found so that an empty endpoint list still fails. The socket is closed and
  // reopened for each endpoint, since an IPv4 and an IPv6 endpoint need different protocols.
  boost::system::error_code connect_error = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    boost::system::error_code ignored;
    connection->socket.close(ignored);
    if (connection->socket.open(endpoint.protocol(), connect_error); connect_error) continue;
    set_socket_close_on_exec(static_cast<std::uintptr_t>(connection->socket.native_handle()));
    std::tie(connect_error) = co_await connection->socket.async_connect(endpoint, kAwait);
    if (!connect_error) break;
  }
  // Reports the error of the last endpoint tried.
  if (connect_error) {
    co_return failure(HttpFailure::Stage::Connect, {"Couldn't connect to server",
                                                    "Failed to connect to " + host + " port " + std::to_string(port) +
                                                        ": " + system_error_text(connect_error),
                                                    system_error_text(connect_error)});
  }
  set_socket_options(connection->socket);
  // A plain-HTTP target through a proxy gets no CONNECT, and requests go to the proxy as they are.
  if (route.proxy && route.target.tls) {
    if (auto failed = co_await open_tunnel(*connection, route)) co_return failed;
  }
  if (route.target.tls) {
    if (auto failed = co_await start_tls(*connection, route, options, context)) co_return failed;
  }
  co_return std::nullopt;
}

}  // namespace

// A timer armed for the connect time-out closes the socket when it fires, which makes the pending
// connect or handshake fail. A time-out then overrides whatever failure establish returned.
asio::awaitable<std::expected<ConnectionPtr, HttpFailure>> HttpClientImpl::connect(
    const asio::any_io_executor& executor, Route route) {
  auto connection = std::make_shared<Connection>(executor, std::move(route));
  const auto limit = options_.connect_timeout;
  struct Watch {
    bool over = false;  // set-up ended: a late wake-up leaves the socket alone
    bool timed_out = false;
  };
  auto watch = std::make_shared<Watch>();
  asio::steady_timer timer(executor, limit);
  // The weak pointer keeps the timer from holding the connection alive. The cancel below arrives
  // as an error, so the handler returns without acting.
  timer.async_wait([weak = std::weak_ptr<Connection>(connection), watch](boost::system::error_code error) {
    auto connection = weak.lock();
    if (error || watch->over || !connection) return;
    watch->timed_out = true;
    boost::system::error_code ignored;
    connection->socket.close(ignored);
  });
  std::optional<HttpFailure> failed = co_await establish(executor, connection, options_, tls_context_.get());
  // Set before the cancel, because a wake-up already queued with success would otherwise close the
  // socket of a connection that has been handed back.
  watch->over = true;
  timer.cancel();
  if (watch->timed_out) {
    co_return std::unexpected(
        failure(HttpFailure::Stage::TimedOut,
                {"Timeout was reached", "Connection timed out after " + std::to_string(limit.count()) + " milliseconds",
                 "timed out"}));
  }
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return connection;
}
