// The program's HTTP/1.1 client, on Beast over Asio. A transfer runs on the
// executor it is started for (a proxy connection's own io context, or a
// command's private one, http/fetch.h), so none of its work hops between
// threads.
//
// Connections are kept alive in a pool per io context and per origin (and
// proxy), reused most recent first (http/pool.cpp). A request goes out in one
// gather write: its head with exactly the given headers (plus Host,
// Content-Length and the client's defaults for the names the request lacks),
// then the body. HTTPS goes through one process-wide OpenSSL context per set
// of roots (TLS 1.2/1.3, SNI, host-name check), and with pins the leaf's key
// must match one before any request byte is sent (http/connect.cpp). The
// answer's head and body are parsed straight out of the socket's buffer; the
// body is handed over piece by piece as it arrives, and nothing is read while
// the reader hasn't asked for more, so a slow reader slows the server down
// instead of filling memory (http/transfer.cpp). What isn't body is bounded
// as it comes: the header block and the trailers to 64 KiB each, a chunk-size
// line with its extensions to 4 KiB; past a bound the answer isn't HTTP.
//
// Redirects, when followed, are followed at most 10 times, never from https
// to anything else nor from http to https, and only the final answer is
// handed over; the authorization header goes only to the original origin
// (http/redirect.cpp).
//
// Proxies come from the environment as libcurl reads them (http/proxies.h):
// http_proxy for http (lower case only), https_proxy/HTTPS_PROXY for https,
// then all_proxy/ALL_PROXY; no_proxy/NO_PROXY lists the hosts reached
// directly. An http target goes to the proxy in absolute form; an https target
// through a CONNECT tunnel.
//
// Thread safety: an HttpClient may be shared by all threads. A transfer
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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "http/proxies.h"
#include "http/tls.h"

struct HttpField {
  std::string name;
  std::string value;
  bool operator==(const HttpField&) const = default;
};

struct ClientRequest {
  std::string method;
  std::string url;
  // Sent as given, in order, repeated names included. Their buffers are wiped
  // when the transfer ends (the authorization header holds a credential).
  std::vector<HttpField> headers;
  // Shared, never copied: a second attempt sends the same buffer. May be null.
  std::shared_ptr<const std::string> body;
};

// Why a transfer failed. `chain` holds the texts of the failure's causes,
// outermost first; the last one is the most specific, short and human
// ("Connection refused", "Host not found", "timed out", OpenSSL's
// reason for a certificate). A key-pin mismatch adds kPinMismatchMessage as
// the innermost cause.
//
// The stage: Connect, no connection (resolving, connecting, the proxy
// tunnel); TimedOut, a time-out anywhere; Send, the request couldn't be
// written; Request, the request can't be made at all (a malformed URL, a
// scheme other than http and https, a header that can't be sent) and nothing
// was sent; Other, everything else (TLS, an answer that broke off or isn't HTTP).
struct HttpFailure {
  enum class Stage : std::uint8_t { Connect, TimedOut, Send, Request, Other };
  Stage stage = Stage::Other;
  std::vector<std::string> chain;
  // The text of the innermost cause.
  const std::string& innermost() const;
};

// The final answer's status line and header fields, in the order received,
// with the body bytes that came in with them (a small answer often arrives
// whole in one read); when body_complete is set they are the whole body.
struct HttpHead {
  std::uint16_t status = 0;
  std::vector<HttpField> headers;
  std::string body_start;
  bool body_complete = false;
};

// One piece of the answer body, valid until the next read; `end` is set (with
// no data) once the body is complete.
struct HttpChunk {
  std::string_view data;
  bool end = false;
};

using HeadResult = std::expected<HttpHead, HttpFailure>;
using ChunkResult = std::expected<HttpChunk, HttpFailure>;

struct HttpClientOptions {
  std::optional<TlsConfig> tls;  // none: https targets fail
  // Bounds the whole set-up of a connection: resolving, connecting, the tunnel and TLS.
  std::chrono::milliseconds connect_timeout{15000};
  HttpProxies proxies;
  bool follow_redirects = true;
  // Host names connected to at these addresses instead of resolving them
  // (name, address), as for tests.
  std::vector<std::pair<std::string, std::string>> resolve;
  // Host names are resolved on the thread running the transfer, blocking it,
  // instead of on the io context's resolver thread: for a client that blocks
  // anyway (http/fetch.h), where starting that thread for each new context
  // costs more than the rest of a new connection.
  bool resolve_in_place = false;
  // Idle connections older than this are not reused.
  std::chrono::seconds idle_limit{50};
};

class HttpClientImpl;

// A transfer is made by HttpClient::start, in one allocation with its inside.
class HttpTransfer {
 public:
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;
  virtual ~HttpTransfer();

  // Sends the request (following redirects) and completes once the final
  // answer's head is in, or with the failure.
  boost::asio::awaitable<HeadResult> head();
  // The next piece of the body as soon as there is one, the end of the body,
  // or the failure that broke the answer off.
  boost::asio::awaitable<ChunkResult> read();
  // Closes the transfer's connection at once, from the transfer's executor,
  // also while head() or read() waits: that wait ends with a failure, and
  // nothing more is sent. A connection still being set up is closed as soon
  // as it is, before the request goes out.
  void abort();

 protected:
  HttpTransfer() = default;
};

class HttpClient {
 public:
  // Builds the TLS context for https targets (the roots are parsed here,
  // once); its failure is the TLS set-up error.
  static Result<std::shared_ptr<HttpClient>> make(HttpClientOptions options);
  explicit HttpClient(std::shared_ptr<HttpClientImpl> impl);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // A transfer whose every step runs on `executor`, which must run one
  // handler at a time (an io_context run by one thread, or a strand). Nothing
  // is sent before head().
  std::unique_ptr<HttpTransfer> start(ClientRequest request, boost::asio::any_io_executor executor);
  // Transfers now running, and idle connections kept (for tests).
  std::size_t active_transfers() const;
  std::size_t idle_connections() const;
  // Closes the idle connections.
  void clear_idle();
  // Closes the idle connections of transfers on `executor`'s context, and
  // from now on closes each of its connections when its transfer ends instead
  // of keeping it: for a context about to go, so that no socket of it is left
  // in the pool. Call it on that context's own thread.
  void close_context(const boost::asio::any_io_executor& executor);

 private:
  std::shared_ptr<HttpClientImpl> impl_;
};
