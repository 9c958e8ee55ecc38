// The `/v1/` branch of the proxy: read the body, find the credential, send
// the request upstream (at most twice) and stream the answer back.
#include "proxy/forward.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <type_traits>

#include "config/app_env.h"
#include "http/write_all.h"
#include "proto/credential.h"
#include "proxy/harness_watch.h"
#include "text.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::string_view_literals;
namespace http = boost::beast::http;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// What a lingering close after a refused body reads and drops at most: a body
// twice the limit still reaches its end, so its sender gets to read the 413.
constexpr std::size_t kLingerByteLimit = 2 * kRequestBodyLimit;

class FixedBody final : public AnswerBody {
 public:
  explicit FixedBody(std::string data) : data_(std::move(data)) {}
  asio::awaitable<std::expected<std::optional<std::string_view>, std::string>> next_frame() override {
    if (given_ || data_.empty()) co_return std::nullopt;
    given_ = true;
    co_return std::string_view(data_);
  }
  std::pair<std::string, bool> take_ready() override {
    std::string out;
    out.swap(data_);
    return {std::move(out), true};
  }

 private:
  std::string data_;
  bool given_ = false;
};

class StreamedBody final : public AnswerBody {
 public:
  StreamedBody(std::unique_ptr<HttpTransfer> transfer, std::string start, bool complete)
      : transfer_(std::move(transfer)), start_(std::move(start)), complete_(complete) {}
  asio::awaitable<std::expected<std::optional<std::string_view>, std::string>> next_frame() override {
    if (!start_given_ && !start_.empty()) {
      start_given_ = true;
      co_return std::string_view(start_);
    }
    if (complete_) co_return std::nullopt;
    ChunkResult chunk = co_await transfer_->read();
    if (!chunk) co_return std::unexpected(chunk.error().innermost());
    if (chunk->end) co_return std::nullopt;
    co_return chunk->data;
  }
  std::pair<std::string, bool> take_ready() override {
    std::string out;
    out.swap(start_);
    return {std::move(out), complete_};
  }

 private:
  std::unique_ptr<HttpTransfer> transfer_;
  std::string start_;
  bool start_given_ = false;
  bool complete_;
};

ProxyAnswer send_failure_answer(const std::string& api_base_url, const HttpFailure& failure) {
  for (const auto& text : failure.chain) {
    if (text.find(kPinMismatchMessage) != std::string::npos) {
      return json_error_response(
          502, "api_error",
          api_base_url +
              " showed a certificate whose key isn't one kiv trusts, so kiv sent nothing. Something between you "
              "and the box may be intercepting the connection. If it keeps happening, update kiv and tell us.");
    }
  }
  return json_error_response(502, "api_error",
                             "kiv couldn't reach the model API at " + api_base_url + " (" + failure.innermost() +
                                 "). Check your connection and try again.");
}

// Each io thread's buffer for answer heads; a larger head gets one of its own.
// Thread-local storage holds nothing
// with a destructor: MinGW's emulated TLS frees a thread's storage before it
// runs such destructors, which then write into freed memory as the thread
// ends (the heap corruption that crashed the stopping proxy on Windows).
thread_local std::array<char, 16 * 1024> head_space;
static_assert(std::is_trivially_destructible_v<decltype(head_space)>);  // see scripts/check-layers

// How much of a first-attempt 401's body is looked at for "invalid_credential".
constexpr std::size_t kUnauthorizedPeek = 64 * 1024;

// The start of a first-attempt 401's body, at least kUnauthorizedPeek bytes
// of it unless it is shorter. `complete` tells whether it is the whole body;
// none when the body broke off.
struct BodyStart {
  std::string data;
  bool complete = false;
};
asio::awaitable<std::optional<BodyStart>> read_start(HttpTransfer& transfer, HttpHead& head) {
  BodyStart start{std::move(head.body_start), head.body_complete};
  while (!start.complete && start.data.size() < kUnauthorizedPeek) {
    ChunkResult chunk = co_await transfer.read();
    if (!chunk) co_return std::nullopt;
    if (chunk->end) {
      start.complete = true;
    } else {
      start.data += chunk->data;
    }
  }
  co_return start;
}

enum class BodyFailure : std::uint8_t { TooLarge, Stalled };

using BodyParser = http::request_parser<http::string_body, RequestAllocator>;

using BodyResult = std::expected<std::shared_ptr<const std::string>, BodyFailure>;

std::shared_ptr<const std::string> take_body(BodyParser& parser) {
  return std::make_shared<const std::string>(std::move(parser.get().body()));
}

// Starts reading the rest of the request, the body, into one buffer: `parser`
// takes over the exchange's header, which the attempts go on reading. Gives
// the body when the bytes at hand hold all of it (as they do for a small
// request), a failure, or none when more must be read (read_rest_of_body).
// Over the limit or unparsable is TooLarge.
std::optional<BodyResult> body_at_hand(ProxyExchange& exchange, std::optional<BodyParser>& parser) {
  // A declared length is checked here: the header, where the parser would
  // have checked it, is already read.
  auto declared = exchange.parser.content_length();
  parser.emplace(std::move(exchange.parser));
  if (declared && *declared > kRequestBodyLimit) return std::unexpected(BodyFailure::TooLarge);
  parser->body_limit(kRequestBodyLimit);
  boost::system::error_code ec;
  while (!parser->is_done() && exchange.buffer.size() > 0) {
    const std::size_t used = parser->put(exchange.buffer.data(), ec);
    exchange.buffer.consume(used);
    if (ec == http::error::need_more) break;
    if (ec) return std::unexpected(BodyFailure::TooLarge);
    if (used == 0) break;
  }
  if (parser->is_done()) return take_body(*parser);
  return std::nullopt;
}

// Reads the rest of the body; one that sends no byte for `stall_limit` is Stalled.
asio::awaitable<BodyResult> read_rest_of_body(ProxyExchange& exchange, BodyParser& parser,
                                              std::chrono::steady_clock::duration stall_limit) {
  ReadStallTimer stall(exchange.stream, stall_limit);
  while (!parser.is_done()) {
    auto [ec, n] = co_await http::async_read_some(exchange.reads, exchange.buffer, parser, kAwait);
    if (stall.expired()) co_return std::unexpected(BodyFailure::Stalled);
    if (ec) co_return std::unexpected(BodyFailure::TooLarge);
    if (n > 0) stall.progress();
  }
  co_return take_body(parser);
}

// Whether the harness waits for "100 Continue" before it sends a body it may send.
bool wants_continue(const ProxyExchange& exchange) {
  const auto& head = exchange.parser.get();
  auto expect = head.find(http::field::expect);
  if (expect == head.end() || !ascii_iequals(expect->value(), "100-continue") || head.version() < 11) return false;
  auto length = exchange.parser.content_length();
  return !length || *length <= kRequestBodyLimit;
}

asio::awaitable<bool> send_continue(ProxyExchange& exchange) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(exchange.stream, asio::buffer(kContinue.data(), kContinue.size()), kAwait);
  (void)n;
  co_return !ec;
}

struct AnswerFraming {
  unsigned version = 11;
  bool head_request = false;
  bool keep_alive = true;
};

// A chunk's size line, the size in hexadecimal then CRLF, written into `space`.
std::string_view chunk_size_line(char (&space)[24], std::size_t size) {
  const char* end = std::to_chars(space, space + sizeof space - 2, size, 16).ptr;
  char* p = space + (end - space);
  *p++ = '\r';
  *p++ = '\n';
  return {space, static_cast<std::size_t>(p - space)};
}

// Copies a piece of a head into place; gives where the next one goes.
char* put(char* p, std::string_view piece) {
  if (piece.empty()) return p;
  std::memcpy(p, piece.data(), piece.size());
  return p + piece.size();
}

// What is left of an answer once its header and the body bytes at hand went
// out in place.
struct AnswerStart {
  bool failed = false;  // the harness hung up
  bool whole = false;   // the body ends with what was at hand
  bool chunked = false;
  bool no_body = false;
  bool keep_alive = false;
  std::string unsent;  // what the socket didn't take at once
};

// The header with the body bytes at hand, in place: the whole of a small
// answer goes out in one write, and no coroutine runs for it.
AnswerStart start_answer(tcp::socket& socket, const AnswerFraming& framing, const ForwardedAnswer& answer,
                         CountedBody& counted) {
  AnswerStart start;
  start.no_body = framing.head_request || answer.status / 100 == 1 || answer.status == 204 || answer.status == 304;
  start.chunked = !start.no_body && framing.version >= 11;
  // Without chunks (HTTP/1.0) the body ends when the connection closes.
  start.keep_alive = framing.keep_alive && (start.chunked || start.no_body);
  const bool chunked = start.chunked;
  const bool keep_alive = start.keep_alive;
  const auto status = static_cast<http::status>(answer.status);
  const std::string_view reason = http::obsolete_reason(status);
  auto [ready, whole] = counted.body->take_ready();
  start.whole = whole;
  const bool ready_sent = !start.no_body && !ready.empty();
  char code[8];
  const std::string_view code_text(
      code, static_cast<std::size_t>(std::to_chars(code, code + sizeof code, answer.status).ptr - code));
  char chunk_size[24];
  std::string_view chunk_size_text;
  if (ready_sent && chunked) chunk_size_text = chunk_size_line(chunk_size, ready.size());

  std::size_t size =
      9 + code_text.size() + 1 + reason.size() + 2 + 28 + 24 + 2 + chunk_size_text.size() + ready.size() + 2 + 5;
  for (const auto& h : answer.headers) size += h.name.size() + 2 + h.value.size() + 2;
  // Built in this thread's buffer and, usually, written at once: no coroutine
  // runs on the thread between the two. What the socket doesn't take is
  // copied out, since other answers use the buffer meanwhile. A head too
  // large for the buffer is built in one of its own.
  std::string large;
  char* const begin = size <= head_space.size() ? head_space.data() : (large.resize(size), large.data());
  char* p = begin;
  p = put(p, framing.version >= 11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
  p = put(p, code_text);
  *p++ = ' ';
  p = put(p, reason);
  p = put(p, "\r\n"sv);
  for (const auto& h : answer.headers) {
    p = put(p, h.name);
    p = put(p, ": "sv);
    p = put(p, h.value);
    p = put(p, "\r\n"sv);
  }
  if (chunked) p = put(p, "transfer-encoding: chunked\r\n"sv);
  if (!keep_alive && framing.version >= 11) p = put(p, "connection: close\r\n"sv);
  if (keep_alive && framing.version < 11) p = put(p, "connection: keep-alive\r\n"sv);
  p = put(p, "\r\n"sv);
  if (ready_sent) {
    p = put(p, chunk_size_text);
    p = put(p, ready);
    if (chunked) p = put(p, "\r\n"sv);
  }
  if (whole && chunked) p = put(p, "0\r\n\r\n"sv);
  const std::string_view out(begin, static_cast<std::size_t>(p - begin));
  boost::system::error_code ec;
  const std::size_t written = write_in_place(socket, asio::buffer(out), ec);
  if (ec) {
    start.failed = true;
  } else if (written < out.size()) {
    start.unsent.assign(out.substr(written));
  }
  return start;
}

// The rest of the answer after start_answer: what the socket didn't take,
// then every further chunk as it comes, without a length. Gives whether the
// connection may go on.
asio::awaitable<bool> finish_answer(tcp::socket& socket, AnswerStart start, CountedBody& counted) {
  boost::system::error_code ec;
  if (start.failed) co_return false;
  if (!start.unsent.empty()) ec = co_await write_rest(socket, asio::buffer(start.unsent), 0);
  if (ec) co_return false;
  if (start.whole) co_return start.keep_alive;

  // In place when the socket takes it at once; the event loop only for the rest.
  const auto send = [&](const auto& buffers) {
    const std::size_t written = write_in_place(socket, buffers, ec);
    return !ec && written < asio::buffer_size(buffers) ? written : std::size_t(-1);
  };
  for (;;) {
    auto frame = co_await counted.body->next_frame();
    if (!frame) co_return false;  // the model API broke off: so does the answer
    if (!*frame) break;
    if (start.no_body) continue;
    const std::string_view data = **frame;
    if (start.chunked) {
      const auto chunk = http::make_chunk(asio::buffer(data.data(), data.size()));
      if (const std::size_t written = send(chunk); written != std::size_t(-1)) {
        ec = co_await write_rest(socket, chunk, written);
      }
    } else {
      const auto piece = asio::buffer(data.data(), data.size());
      if (const std::size_t written = send(piece); written != std::size_t(-1)) {
        ec = co_await write_rest(socket, piece, written);
      }
    }
    if (ec) co_return false;  // the harness hung up
  }
  if (start.chunked) {
    const auto last = http::make_chunk_last();
    if (const std::size_t written = send(last); written != std::size_t(-1))
      ec = co_await write_rest(socket, last, written);
    if (ec) co_return false;
  }
  co_return start.keep_alive;
}

// Whether a request field is in the hop-by-hop set, by Beast's code for the
// names it knows (all but x-api-key).
bool is_hop_by_hop_field(http::field code, std::string_view name) {
  switch (code) {
    case http::field::authorization:
    case http::field::connection:
    case http::field::content_length:
    case http::field::cookie:
    case http::field::keep_alive:
    case http::field::host:
    case http::field::proxy_authorization:
    case http::field::te:
    case http::field::transfer_encoding:
    case http::field::upgrade:
      return true;
    case http::field::unknown:
      return ascii_iequals(name, "x-api-key");
    default:
      return false;
  }
}

// The request's headers that go on to the model API, in order, all values,
// then the credential's. The harness's "Expect: 100-continue" was answered
// here, and the body is read whole, so the model API isn't asked to wait for a
// go-ahead.
std::vector<HttpField> outgoing_headers(const RequestHeader& head, std::string_view bearer) {
  std::size_t count = 1;
  for (auto it = head.begin(); it != head.end(); ++it) ++count;
  std::vector<HttpField> out;
  out.reserve(count);
  for (const auto& field : head) {
    const std::string_view name = field.name_string();
    if (is_hop_by_hop_field(field.name(), name)) continue;
    if (field.name() == http::field::expect && ascii_iequals(trim_blanks(field.value()), "100-continue")) continue;
    out.emplace_back(std::string(name), std::string(field.value()));
  }
  out.emplace_back("authorization", std::string(bearer));
  return out;
}

// The model API's address for the request: the base address, then the
// target as received ("/" when it has none).
std::string upstream_url(const ProxyState& state, const RequestHeader& head) {
  const std::string_view target = head.target().empty() ? std::string_view("/") : std::string_view(head.target());
  std::string url;
  url.reserve(state.api_base_url.size() + target.size());
  url += state.api_base_url;
  url += target;
  return url;
}

// The attempts: at most two, the second only after a 401 that says
// "invalid_credential". Each builds its request from the harness's header
// (and shares the one body). Gives the answer for the harness; when the
// harness goes meanwhile (the watch tells), whatever comes back is dropped.
asio::awaitable<ForwardedAnswer> attempts(ProxyState& state, const RequestHeader& harness,
                                          const std::shared_ptr<const std::string>& body,
                                          const asio::any_io_executor& executor, HarnessWatch& watch) {
  std::optional<std::uint64_t> refused;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The common request finds a current credential without a wait; it is
    // read only until the request is made, before anything is awaited.
    CredentialCache::Here cached = attempt == 0 ? current_cached_credential(state) : CredentialCache::Here();
    const CachedCredential* credential = cached.get();
    std::shared_ptr<const CachedCredential> fetched;
    if (!credential) {
      auto found = co_await credential_for_attempt(state, refused, watch);
      if (!found) co_return error_answer(found.error());
      if (watch.gone()) co_return ForwardedAnswer{};
      fetched = std::move(*found);
      credential = fetched.get();
    }

    ClientRequest request{std::string(harness.method_string()), upstream_url(state, harness),
                          outgoing_headers(harness, credential->bearer.view()), body};
    const std::uint64_t used = credential->serial;
    cached.release();
    fetched.reset();
    std::unique_ptr<HttpTransfer> transfer = state.upstream->start(std::move(request), executor);
    // A harness that goes closes the transfer: here, and in the answer's body
    // that takes it over. A transfer dropped here takes its action along.
    watch.on_gone([](void* upstream) { static_cast<HttpTransfer*>(upstream)->abort(); }, transfer.get());
    struct DroppedHere {
      HarnessWatch& watch;
      const std::unique_ptr<HttpTransfer>& transfer;
      ~DroppedHere() {
        if (transfer) watch.on_gone(nullptr, nullptr);
      }
    } dropped_here{watch, transfer};
    HeadResult head = co_await transfer->head();
    if (!head) co_return error_answer(send_failure_answer(state.api_base_url, head.error()));

    if (head->status == 401 && attempt == 0) {
      std::vector<HttpField> kept = std::move(head->headers);
      std::optional<BodyStart> start = co_await read_start(*transfer, *head);
      // A read error counts as an empty body.
      if (!start) co_return forwarded_response(401, std::move(kept), fixed_body({}));
      // "invalid_credential" is ASCII, so looking in the raw bytes finds it
      // exactly where the decoded text would. Only the start is looked at;
      // the rest of a long body streams through as usual.
      const std::string_view looked = std::string_view(start->data).substr(0, kUnauthorizedPeek);
      if (looked.find("invalid_credential") != std::string_view::npos) {
        refused = used;
        continue;
      }
      co_return forwarded_response(401, std::move(kept),
                                   streamed_body(std::move(transfer), std::move(start->data), start->complete));
    }
    const std::uint16_t status = head->status;
    co_return forwarded_response(status, std::move(head->headers),
                                 streamed_body(std::move(transfer), std::move(head->body_start), head->body_complete));
  }
  co_return error_answer(json_error_response(401, "authentication_error", "The model API refused a fresh credential."));
}

}  // namespace

InflightGuard::InflightGuard(std::shared_ptr<std::atomic<std::uint64_t>> counter) : counter_(std::move(counter)) {
  counter_->fetch_add(1);
}

InflightGuard::~InflightGuard() {
  if (counter_) counter_->fetch_sub(1);
}

std::unique_ptr<AnswerBody> fixed_body(std::string data) { return std::make_unique<FixedBody>(std::move(data)); }

std::unique_ptr<AnswerBody> streamed_body(std::unique_ptr<HttpTransfer> transfer, std::string start, bool complete) {
  return std::make_unique<StreamedBody>(std::move(transfer), std::move(start), complete);
}

bool is_hop_by_hop(std::string_view name) {
  // By length first: most names have none of the set's lengths, the rest
  // are compared with one name or two.
  switch (name.size()) {
    case 2:
      return ascii_iequals(name, "te");
    case 4:
      return ascii_iequals(name, "host");
    case 6:
      return ascii_iequals(name, "cookie");
    case 7:
      return ascii_iequals(name, "upgrade");
    case 9:
      return ascii_iequals(name, "x-api-key");
    case 10:
      return ascii_iequals(name, "connection") || ascii_iequals(name, "keep-alive");
    case 13:
      return ascii_iequals(name, "authorization");
    case 14:
      return ascii_iequals(name, "content-length");
    case 17:
      return ascii_iequals(name, "transfer-encoding");
    case 19:
      return ascii_iequals(name, "proxy-authorization");
    default:
      return false;
  }
}

ForwardedAnswer forwarded_response(std::uint16_t status, std::vector<HttpField> headers,
                                   std::unique_ptr<AnswerBody> body) {
  std::erase_if(headers, [](const HttpField& h) {
    return is_hop_by_hop(h.name) || (h.name.size() == 11 && ascii_iequals(h.name, "x-kiv-proxy"));
  });
  headers.push_back({"x-kiv-proxy", "1"});
  return ForwardedAnswer{status, std::move(headers), std::move(body)};
}

ForwardedAnswer error_answer(const ProxyAnswer& answer) {
  std::vector<HttpField> headers;
  headers.reserve(answer.headers.size());
  for (const auto& [name, value] : answer.headers) headers.push_back({name, value});
  return ForwardedAnswer{answer.status, std::move(headers), fixed_body(answer.body)};
}

asio::awaitable<bool> forward_request(ProxyState& state, ProxyExchange exchange) {
  try {
    CountedBody counted{InflightGuard(state.in_flight), nullptr};
    const auto& head = exchange.parser.get();
    AnswerFraming framing{head.version(), head.method() == http::verb::head, head.keep_alive()};
    // The connection's executor: the upstream transfer runs on it too.
    const asio::any_io_executor executor = exchange.stream.get_executor();

    ForwardedAnswer answer;
    if (wants_continue(exchange) && !co_await send_continue(exchange)) co_return false;
    std::optional<BodyParser> parser;
    std::optional<BodyResult> at_hand = body_at_hand(exchange, parser);
    // (No co_await inside ?: : GCC 12 miscompiles it.)
    BodyResult body = std::unexpected(BodyFailure::TooLarge);
    if (at_hand) {
      body = std::move(*at_hand);
    } else {
      body = co_await read_rest_of_body(exchange, *parser, state.body_read_timeout);
    }
    // A forwarded request is watched until its answer is done with: the span
    // ends before the body, which holds the transfer its action ends.
    std::optional<HarnessWatch::Watched> watched;
    if (!body) {
      // The rest of the request is unread, so the connection cannot go on.
      framing.keep_alive = false;
      answer = body.error() == BodyFailure::Stalled
                   ? error_answer(
                         json_error_response(408, "api_error", "kiv's proxy waited too long for the request's body."))
                   : error_answer(json_error_response(413, "request_too_large", "The request is larger than 32 MB."));
    } else if (!state.upstream) {
      answer = error_answer(internal_error_answer());
    } else {
      watched.emplace(exchange.watch);
      answer = co_await attempts(state, parser->get(), *body, executor, exchange.watch);
      // Nobody to answer: the model API transfer is closed, and so is the connection.
      if (exchange.watch.gone()) co_return false;
    }
    counted.body = std::move(answer.body);
    // A whole answer that the socket took at once needs no coroutine of its own.
    AnswerStart start = start_answer(exchange.stream.socket(), framing, answer, counted);
    bool more = start.keep_alive;
    if (start.failed || !start.whole || !start.unsent.empty()) {
      more = co_await finish_answer(exchange.stream.socket(), std::move(start), counted);
    }
    if (!body) {
      // A client that sends its whole body before it reads must still see the answer.
      co_await linger_close(exchange.stream, exchange.reads, kLingerByteLimit);
      co_return false;
    }
    co_return more;
  } catch (...) {
    co_return false;
  }
}
