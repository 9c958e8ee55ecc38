/*
 * Runs one request of the asynchronous HttpClient to its end on the calling thread. fetch checks
 * the headers, spawns the run coroutine on the fetcher's single-threaded io_context, and drives
 * that context until the coroutine marks its Progress done or the deadline passes. The coroutine
 * fills Progress as the head and body arrive, so the loop can switch to the body deadline and a
 * later failure can still report the status and fields. A timed-out request tears down the client
 * and context, and the next fetch rebuilds both from the stored options.
 */
#include "http/fetch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "secret.h"
#include "text.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Where a running fetch stands, for the loop that waits on it.
struct Progress {
  bool done = false;
  // Set once the head has arrived. From then on fetch times the body by body_timeout, and every
  // failure carries the status and fields.
  bool head_in = false;
  Clock::time_point head_at;
  std::uint16_t status = 0;
  std::vector<HttpField> headers;
  // A placeholder failure until run stores its outcome; fetch reads it only after done is true.
  Fetched result = std::unexpected(FetchFailure{});
};

// With the head in, the failure carries the status and a copy of the fields; without it, both stay
// empty.
FetchFailure broken_off(const Progress& progress, HttpFailure cause) {
  if (!progress.head_in) return FetchFailure{std::move(cause), std::nullopt, {}, false};
  return FetchFailure{std::move(cause), progress.status, progress.headers, false};
}

asio::awaitable<void> run(HttpClient& client, ClientRequest request, std::size_t max_body, Progress& progress) {
  // The executor first: GCC 12 mishandles temporaries beside a co_await.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::unique_ptr<HttpTransfer> transfer = client.start(std::move(request), executor);
  // On a failed head nothing of the answer is known, so the status stays none.
  HeadResult head = co_await transfer->head();
  if (!head) {
    progress.result = std::unexpected(FetchFailure{std::move(head.error()), std::nullopt, {}, false});
    progress.done = true;
    co_return;
  }
  progress.head_in = true;
  progress.head_at = Clock::now();
  progress.status = head->status;
  // A copy: the originals move into the answer, and this copy lets a later body failure still
  // report them.
  progress.headers = head->headers;
  FetchAnswer answer{head->status, std::move(head->headers), std::move(head->body_start)};
  const auto too_large = [&] {
    FetchFailure failure =
        broken_off(progress, HttpFailure{HttpFailure::Stage::Other,
                                         {"the answer's body is longer than " + std::to_string(max_body) + " bytes"}});
    failure.too_large = true;
    return failure;
  };
  bool end = head->body_complete;
  // Reading stops as soon as the body passes max_body rather than draining the rest; with max_body
  // 1000, a body that reaches 1001 bytes ends the loop and fails as too_large.
  while (!end && answer.body.size() <= max_body) {
    ChunkResult chunk = co_await transfer->read();
    if (!chunk) {
      progress.result = std::unexpected(broken_off(progress, std::move(chunk.error())));
      progress.done = true;
      co_return;
    }
    end = chunk->end;
    answer.body.append(chunk->data);
  }
  if (answer.body.size() > max_body) {
    progress.result = std::unexpected(too_large());
  } else {
    progress.result = std::move(answer);
  }
  progress.done = true;
}

// A CR, LF or NUL would split one header into several lines of the request; the explicit length 3
// keeps the NUL in the set.
bool is_sendable(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Rounds up, so 200.5ms is reported as 201.
std::string milliseconds_text(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

}  // namespace

// The view points into this answer's own field, so it is valid only while the answer lives and its
// headers are unchanged.
std::optional<std::string_view> FetchAnswer::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

struct HttpFetcher::Impl {
  HttpClientOptions options;
  // Made on first use, and made again after a request that ran out of time.
  std::unique_ptr<asio::io_context> context;
  std::shared_ptr<HttpClient> client;

  // Drops the client and its io_context with whatever still runs on them.
  void tear_down() {
    if (client) client->clear_idle();
    client.reset();
    context.reset();
  }
};

Result<HttpFetcher> HttpFetcher::make(HttpClientOptions options) {
  // Forced on every fetcher: names are resolved on the thread that runs fetch, with no resolver
  // thread of its own.
  options.resolve_in_place = true;
  auto impl = std::make_unique<Impl>();
  impl->client = KIV_TRY(HttpClient::make(options));
  impl->context = std::make_unique<asio::io_context>(1);
  impl->options = std::move(options);
  return HttpFetcher(std::move(impl));
}

HttpFetcher::HttpFetcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpFetcher::HttpFetcher(HttpFetcher&&) noexcept = default;
HttpFetcher& HttpFetcher::operator=(HttpFetcher&&) noexcept = default;
HttpFetcher::~HttpFetcher() {
  if (impl_) impl_->tear_down();
}

Fetched HttpFetcher::fetch(FetchRequest request) {
  for (auto& h : request.headers) {
    // The name must be non-empty and free of colons, line breaks and NUL; the value must be free
    // of line breaks and NUL.
    if (h.name.empty() || !is_sendable(h.name) || h.name.find(':') != std::string::npos || !is_sendable(h.value)) {
      const std::string name = h.name;
      // Every value is wiped, not only the bad one, because none of them will be sent.
      for (auto& each : request.headers) wipe_string(each.value);
      return std::unexpected(FetchFailure{
          HttpFailure{HttpFailure::Stage::Request, {"invalid HTTP header value for " + ascii_lower(name)}}});
    }
  }
  Impl& impl = *impl_;
  // The client is null only after a timed-out request's tear_down.
  if (!impl.client) {
    auto made = HttpClient::make(impl.options);
    if (!made) {
      return std::unexpected(FetchFailure{HttpFailure{HttpFailure::Stage::Other, {made.error().message}}});
    }
    impl.client = std::move(*made);
    impl.context = std::make_unique<asio::io_context>(1);
  }
  const auto start = Clock::now();
  ClientRequest outgoing{std::move(request.method), std::move(request.url), std::move(request.headers),
                         std::make_shared<const std::string>(std::move(request.body))};
  Progress progress;
  // The context stops whenever it runs out of work, so it needs restart before it can run this
  // request.
  impl.context->restart();
  // progress is held by reference; fetch does not return until done is set or the context has been
  // torn down.
  asio::co_spawn(*impl.context, run(*impl.client, std::move(outgoing), request.max_body, progress), asio::detached);
  Clock::time_point limit = start + request.timeout;
  while (!progress.done) {
    // Example: timeout 10s, body_timeout 200ms, head at 50ms: the limit moves from 10s to 250ms
    // after the start.
    if (progress.head_in && request.body_timeout) limit = progress.head_at + *request.body_timeout;
    if (Clock::now() >= limit) break;
    // Runs at most one handler, so done and the deadline are checked again after each step.
    impl.context->run_one_until(limit);
  }
  if (!progress.done) {
    impl.tear_down();
    // Reports the limit that applied: body_timeout once the head was in, else timeout.
    const auto allowed = progress.head_in && request.body_timeout ? *request.body_timeout : request.timeout;
    return std::unexpected(broken_off(
        progress,
        HttpFailure{HttpFailure::Stage::TimedOut,
                    {"Timeout was reached", "Operation timed out after " + milliseconds_text(allowed) + " milliseconds",
                     "timed out"}}));
  }
  // What the transfer left behind (a cancelled timer) runs now, so nothing waits for the next call.
  impl.context->poll();
  return std::move(progress.result);
}
