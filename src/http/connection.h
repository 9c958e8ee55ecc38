// The client's inside, shared by its files (not for other folders): where a
// URL goes (target and route), one connection, the keep-alive pool, the
// client's shared state, and setting a connection up.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client.h"
#include "http/proxies.h"
#include "http/short_read_socket.h"
#include "secret.h"

namespace http_client {

using Clock = std::chrono::steady_clock;
// TLS over the connection's socket, reading as ShortReadSocket does.
using TlsStream = boost::asio::ssl::stream<ShortReadSocket>;

inline HttpFailure failure(HttpFailure::Stage stage, std::vector<std::string> chain) {
  return HttpFailure{stage, std::move(chain)};
}

// Where a URL says to go: scheme, host and port.
struct Target {
  bool tls = false;
  std::string host;         // as connected to and checked in the certificate (IPv6 without brackets)
  std::string host_header;  // host, and the port when it isn't the scheme's default
  std::uint16_t port = 0;
  std::string origin;  // scheme://host:port
  bool host_is_ip = false;
};

// A URL split for a request: its scheme and authority as written (the pool's
// key: one spelling, one route), and the request target after them, exactly
// as written (no normalisation) without the fragment; an empty target or one
// that doesn't begin with "/" is sent with a "/" before it.
struct UrlParts {
  std::string_view prefix;
  std::string_view path;
};

// Splits a URL; the error is the failure's text. The authority is checked by
// parse_target (the decoded host by is_sendable_host), the path by
// is_sendable_path (no blank or control byte).
std::expected<UrlParts, std::string> split_url(std::string_view url);
bool is_sendable_path(std::string_view path);
// Whether a decoded host can be written into a request: not empty, no blank,
// control byte or NUL.
bool is_sendable_host(std::string_view host);

// The target of a URL's scheme and authority (UrlParts::prefix).
enum class TargetError : std::uint8_t { Malformed, Scheme };
std::expected<Target, TargetError> parse_target(std::string_view prefix);

// The route of a URL: which connections can serve it.
struct Route {
  Target target;
  std::optional<ProxyRoute> proxy;
  std::string key;  // the pool's key: the URL's prefix
};

// One connection to an origin (directly or through a proxy), with the bytes
// read past the last answer and the buffer its request heads are written in
// (kept for the next request; wiped after each send and when the connection
// goes, even mid-write, as it holds the credential).
struct Connection {
  Connection(const boost::asio::any_io_executor& executor, Route r) : socket(executor), route(std::move(r)) {}
  ~Connection() { wipe_string(head); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  boost::asio::ip::tcp::socket socket;
  ShortReadSocket reads{socket};   // the socket's reads of an answer
  std::unique_ptr<TlsStream> tls;  // declared after the socket: goes first
  Route route;
  boost::beast::flat_buffer buffer;
  std::string head;
  Clock::time_point idle_since;
  bool reused = false;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// Idle connections by io context and route key, most recent last.
class ConnectionPool {
 public:
  explicit ConnectionPool(std::chrono::seconds idle_limit) : idle_limit_(idle_limit) {}
  // The most recent idle connection of the route that isn't too old, or null.
  ConnectionPtr take(boost::asio::execution_context* context, std::string_view key);
  // Keeps the connection for reuse, unless its context was closed: then it
  // is dropped (and so closed) at once.
  void give_back(boost::asio::execution_context* context, ConnectionPtr connection);
  std::size_t idle_count() const;
  void clear();
  // Drops the context's idle connections and keeps none of it from now on.
  void close(boost::asio::execution_context* context);

 private:
  using Key = std::pair<boost::asio::execution_context*, std::string>;
  // Looks keys up without copying the route's text.
  struct KeyLess {
    using is_transparent = void;
    using View = std::pair<boost::asio::execution_context*, std::string_view>;
    static View view(const Key& k) { return {k.first, k.second}; }
    static const View& view(const View& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) < view(b);
    }
  };
  std::chrono::seconds idle_limit_;
  mutable std::mutex mutex_;
  std::map<Key, std::vector<ConnectionPtr>, KeyLess> idle_;
  std::vector<boost::asio::execution_context*> closed_;
};

}  // namespace http_client

// The settings, the TLS context, the count of transfers and the pool.
class HttpClientImpl {
 public:
  HttpClientImpl(HttpClientOptions options, std::shared_ptr<SSL_CTX> tls_context)
      : options_(std::move(options)), tls_context_(std::move(tls_context)), pool_(options_.idle_limit) {}

  const HttpClientOptions& options() const { return options_; }
  SSL_CTX* tls_context() const { return tls_context_.get(); }
  std::atomic<std::size_t>& active() { return active_; }
  http_client::ConnectionPool& pool() { return pool_; }

  // The route for a URL (split by split_url), with the proxy the options give it.
  std::expected<http_client::Route, HttpFailure> route_for(std::string_view url,
                                                           const http_client::UrlParts& parts) const;
  // A new connection for the route, set up within the connect time-out:
  // connected, tunnelled, TLS done and the key checked.
  boost::asio::awaitable<std::expected<http_client::ConnectionPtr, HttpFailure>> connect(
      const boost::asio::any_io_executor& executor, http_client::Route route);

 private:
  HttpClientOptions options_;
  std::shared_ptr<SSL_CTX> tls_context_;
  std::atomic<std::size_t> active_{0};
  http_client::ConnectionPool pool_;
};
