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
#include <utility>
#include <vector>

#include "http/client.h"
#include "http/proxies.h"

namespace http_client {

using Clock = std::chrono::steady_clock;
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

inline HttpFailure failure(HttpFailure::Stage stage, std::vector<std::string> chain) {
  return HttpFailure{stage, std::move(chain)};
}

// Where a URL says to go: scheme, host, port, and the target as written.
struct Target {
  bool tls = false;
  std::string host;         // as connected to and checked in the certificate (IPv6 without brackets)
  std::string host_header;  // host, and the port when it isn't the scheme's default
  std::uint16_t port = 0;
  std::string path;    // the request target, exactly as in the URL (no normalisation)
  std::string origin;  // scheme://host:port
  bool host_is_ip = false;
};

// Splits a URL of http or https into its target. The part after the
// authority is taken as written: the path the caller decided on goes out byte
// for byte. The error is the failure's text.
std::expected<Target, std::string> parse_target(std::string_view url);

// The route of a target: which connections can serve it.
struct Route {
  Target target;
  std::optional<ProxyRoute> proxy;
  std::string key;  // the pool's key
};

// One connection to an origin (directly or through a proxy), with the bytes
// read past the last answer.
struct Connection {
  explicit Connection(const boost::asio::any_io_executor& executor) : socket(executor) {}
  boost::asio::ip::tcp::socket socket;
  std::unique_ptr<TlsStream> tls;  // declared after the socket: goes first
  boost::beast::flat_buffer buffer;
  Clock::time_point idle_since;
  bool reused = false;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// Idle connections by io context and route, most recent last.
class ConnectionPool {
 public:
  explicit ConnectionPool(std::chrono::seconds idle_limit) : idle_limit_(idle_limit) {}
  // The most recent idle connection of the route that isn't too old, or null.
  ConnectionPtr take(const boost::asio::any_io_executor& executor, const std::string& route);
  void give_back(const boost::asio::any_io_executor& executor, const std::string& route, ConnectionPtr connection);
  std::size_t idle_count() const;
  void clear();

 private:
  using Key = std::pair<boost::asio::execution_context*, std::string>;
  std::chrono::seconds idle_limit_;
  mutable std::mutex mutex_;
  std::map<Key, std::vector<ConnectionPtr>> idle_;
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

  // The route for a URL, with the proxy the options give it.
  std::expected<http_client::Route, HttpFailure> route_for(const std::string& url) const;
  // A new connection for the route, set up within the connect time-out:
  // connected, tunnelled, TLS done and the key checked.
  boost::asio::awaitable<std::expected<http_client::ConnectionPtr, HttpFailure>> connect(
      const boost::asio::any_io_executor& executor, const http_client::Route& route);

 private:
  HttpClientOptions options_;
  std::shared_ptr<SSL_CTX> tls_context_;
  std::atomic<std::size_t> active_{0};
  http_client::ConnectionPool pool_;
};
