// The proxy's upstream HTTP/1.1 client, on Beast over Asio. A transfer runs
// on the executor it is started for (a proxy connection's own io context), so
// none of its work hops between threads.
//
// Connections are kept alive in a pool per io context and per origin (and
// proxy), reused most recent first. A request goes out in one gather write:
// its head with exactly the given headers (plus Host, Content-Length and the
// client's defaults for the names the request lacks), then the body. HTTPS
// goes through one process-wide OpenSSL context (TLS 1.2/1.3, SNI, host-name
// check), and the leaf's key must match a pin before any request byte is
// sent. The answer's head and body are parsed straight out of the socket's
// buffer; the body is handed over piece by piece as it arrives, and nothing is
// read while the reader hasn't asked for more, so a slow harness slows the
// model API down instead of filling memory.
//
// Redirects are followed (at most 10; never from https to anything else, nor
// from http to https) and only the final answer is handed over; the
// authorization header goes only to the original origin.
//
// Proxies come from the environment as libcurl reads them: http_proxy for
// http (lower case only), https_proxy/HTTPS_PROXY for https, then
// all_proxy/ALL_PROXY; no_proxy/NO_PROXY lists the hosts reached directly.
// An http target goes to the proxy in absolute form; an https target through
// a CONNECT tunnel.
//
// Thread safety: an UpstreamClient may be shared by all threads. A transfer
// belongs to one coroutine: at most one head() or read() at a time, from its
// executor. Dropping a transfer ends it at once and closes its connection
// unless the answer was complete.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/trust.h"

struct UpstreamHeader {
  std::string name;
  std::string value;
  bool operator==(const UpstreamHeader&) const = default;
};

struct UpstreamRequest {
  std::string method;
  std::string url;
  // Sent as given, in order, repeated names included. Their buffers are wiped
  // when the transfer ends (the authorization header holds a credential).
  std::vector<UpstreamHeader> headers;
  // Shared, never copied: a second attempt sends the same buffer. May be null.
  std::shared_ptr<const std::string> body;
};

// Why a transfer failed. `chain` holds the texts of the failure's causes,
// outermost first; the last one is the most specific. A key-pin mismatch adds
// kPinMismatchMessage as the innermost cause.
struct UpstreamFailure {
  enum class Stage : std::uint8_t { Connect, TimedOut, Send, Other };
  Stage stage = Stage::Other;
  std::vector<std::string> chain;
  // The text of the innermost cause.
  const std::string& innermost() const;
};

// The final answer's status line and header fields, in the order received,
// with the body bytes that came in with them (a small answer often arrives
// whole in one read); when body_complete is set they are the whole body.
struct UpstreamHead {
  std::uint16_t status = 0;
  std::vector<UpstreamHeader> headers;
  std::string body_start;
  bool body_complete = false;
};

// One piece of the answer body, valid until the next read; `end` is set (with
// no data) once the body is complete.
struct UpstreamChunk {
  std::string_view data;
  bool end = false;
};

using HeadResult = std::expected<UpstreamHead, UpstreamFailure>;
using ChunkResult = std::expected<UpstreamChunk, UpstreamFailure>;

// The proxies of the environment, as libcurl takes them.
struct UpstreamProxies {
  std::string http;      // for http:// targets; empty: none
  std::string https;     // for https:// targets
  std::string no_proxy;  // hosts reached directly
  static UpstreamProxies from_environment();
  // The proxy for a target, or empty when it is reached directly.
  std::string_view for_target(bool tls, std::string_view host) const;
};

// Whether a no_proxy list (comma- or blank-separated; "*" for every host)
// names the host: the host itself or a domain it is under, or an IPv4 range
// in CIDR form. Case-blind.
bool no_proxy_matches(std::string_view list, std::string_view host);

struct UpstreamOptions {
  ModelApiClient api;  // the TLS settings and the connect time-out
  UpstreamProxies proxies;
  // Host names connected to at these addresses instead of resolving them
  // (name, address), as for tests.
  std::vector<std::pair<std::string, std::string>> resolve;
  // Idle connections older than this are not reused.
  std::chrono::seconds idle_limit{50};
};

class UpstreamClientImpl;
class UpstreamTransferImpl;

class UpstreamTransfer {
 public:
  explicit UpstreamTransfer(std::unique_ptr<UpstreamTransferImpl> impl);
  UpstreamTransfer(const UpstreamTransfer&) = delete;
  UpstreamTransfer& operator=(const UpstreamTransfer&) = delete;
  ~UpstreamTransfer();

  // Sends the request (following redirects) and completes once the final
  // answer's head is in, or with the failure.
  boost::asio::awaitable<HeadResult> head();
  // The next piece of the body as soon as there is one, the end of the body,
  // or the failure that broke the answer off.
  boost::asio::awaitable<ChunkResult> read();

 private:
  std::unique_ptr<UpstreamTransferImpl> impl_;
};

class UpstreamClient {
 public:
  // Builds the TLS context for an https model API (the roots are parsed
  // here, once); its failure is the TLS set-up error.
  static Result<std::shared_ptr<UpstreamClient>> make(UpstreamOptions options);
  explicit UpstreamClient(std::shared_ptr<UpstreamClientImpl> impl);
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;
  ~UpstreamClient();

  // A transfer whose every step runs on `executor`, which must run one
  // handler at a time (an io_context run by one thread, or a strand). Nothing
  // is sent before head().
  std::unique_ptr<UpstreamTransfer> start(UpstreamRequest request, boost::asio::any_io_executor executor);
  // Transfers now running, and idle connections kept (for tests).
  std::size_t active_transfers() const;
  std::size_t idle_connections() const;
  // Closes the idle connections.
  void clear_idle();

 private:
  std::shared_ptr<UpstreamClientImpl> impl_;
};
