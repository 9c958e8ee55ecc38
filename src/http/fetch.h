// The HTTP client (http/client.h) for commands, blocking: an HttpFetcher runs
// each request on its own private io_context, on the calling thread, and
// hands back the whole answer (status, header fields, body) or the failure.
// Everything of the client holds: the TLS settings and pins, the environment
// proxies (when the options carry them), redirects (when followed), the
// connect time-out. Connections are kept between the requests of one fetcher,
// so the calls of one command share them.
//
// Time-outs: the answer's head must come within `timeout` of the start; the
// body then within `body_timeout` counted from the head, or, without one,
// within what is left of `timeout`. A request that runs out of time is torn
// down with its connections (the next one starts afresh). Host names are
// resolved on the calling thread (no resolver thread per fetcher): the system
// resolver's own time-outs bound that step, and a request that ran past its
// time-out meanwhile fails as timed out as soon as resolving returns.
//
// Usage:
//   HttpClientOptions options;
//   options.tls = KIV_TRY(tls_config({}, std::nullopt));  // built-in roots, no pins
//   options.proxies = HttpProxies::from_environment();
//   HttpFetcher fetcher = KIV_TRY(HttpFetcher::make(std::move(options)));
//   Fetched got = fetcher.fetch({.method = "GET", .url = url, .timeout = 30s, .max_body = 1 << 20});
//   if (!got) ... got.error().cause.innermost() ... else got->status, got->body
//
// Thread safety: a fetcher is used by one thread at a time; separate fetchers
// may run on separate threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "http/client.h"

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given (the client adds Host, Content-Length, and User-Agent and
  // Accept when missing). A value with a line break or NUL fails the request
  // before anything is sent. Wiped when the request is done.
  std::vector<HttpField> headers = {};
  std::string body = {};  // sent with a Content-Length when not empty (or the method isn't GET or HEAD)
  std::chrono::nanoseconds timeout{std::chrono::seconds(30)};
  std::optional<std::chrono::nanoseconds> body_timeout = std::nullopt;
  // The body may hold at most this many bytes; a longer one fails (too_large).
  std::size_t max_body = std::size_t{1} << 20;
};

// A whole answer, whatever its status.
struct FetchAnswer {
  std::uint16_t status = 0;
  std::vector<HttpField> headers;
  std::string body;
  // The first field of that name (case-blind), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Why a fetch failed. `cause` is the client's failure: its stage (Connect:
// no connection, Send: the request couldn't be written, TimedOut: a
// time-out anywhere, the connect time-out included; Other: everything else)
// and its chain of causes, innermost last.
struct FetchFailure {
  HttpFailure cause = {};
  // The answer's status and fields, when its head had come before the
  // failure: the body then broke off, ran out of time or was too large.
  std::optional<std::uint16_t> status = std::nullopt;
  std::vector<HttpField> headers = {};
  bool too_large = false;  // the body passed max_body
};

using Fetched = std::expected<FetchAnswer, FetchFailure>;

class HttpFetcher {
 public:
  // Builds the client (its TLS context, once); the failure is the TLS set-up error.
  static Result<HttpFetcher> make(HttpClientOptions options);
  HttpFetcher(HttpFetcher&&) noexcept;
  HttpFetcher& operator=(HttpFetcher&&) noexcept;
  ~HttpFetcher();

  // One request (and the redirects the options follow), to its end.
  Fetched fetch(FetchRequest request);

 private:
  struct Impl;
  explicit HttpFetcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
