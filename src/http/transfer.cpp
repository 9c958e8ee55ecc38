// One transfer: the request write, the answer's parse straight out of the
// connection's buffer, and the body handed over as it comes, read only when
// asked for (the back-pressure).
#include <openssl/crypto.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <cstring>
#include <tuple>

#include "http/connection.h"
#include "http/read_header.h"
#include "http/redirect.h"
#include "http/user_agent.h"
#include "http/write_all.h"
#include "platform/error_text.h"
#include "secret.h"
#include "text.h"

namespace asio = boost::asio;
using namespace std::string_view_literals;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace http_client;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Everything of an answer but its body is bounded: the header block, each
// chunk-size line with its extensions, and the trailer fields together.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kChunkLineLimit = 4 * 1024;
constexpr std::size_t kTrailerLimit = kHeaderLimit;
// The body of a redirect is read and dropped up to this size, so that its
// connection can be reused; a larger one closes the connection.
constexpr std::size_t kRedirectBodyLimit = 64 * 1024;

// The framing bounds Beast doesn't keep, as errors of their own.
enum class FramingError { ChunkLineTooLong = 1, TrailersTooLong };

class FramingCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kiv.http.framing"; }
  std::string message(int value) const override {
    if (static_cast<FramingError>(value) == FramingError::ChunkLineTooLong) {
      return "a chunk-size line longer than " + std::to_string(kChunkLineLimit) + " bytes";
    }
    return "trailer fields longer than " + std::to_string(kTrailerLimit) + " bytes";
  }
};

const FramingCategory& framing_category() {
  static const FramingCategory category;
  return category;
}

boost::system::error_code make_error(FramingError error) { return {static_cast<int>(error), framing_category()}; }

// Whether the parser failed because what came isn't an HTTP answer (a wrong
// port, a captive portal, an HTTP/0.9 server, framing past its bounds),
// rather than because it ended.
bool is_not_http(const boost::system::error_code& error) {
  if (error.category() == framing_category()) return true;
  if (error.category() != http::make_error_code(http::error::bad_version).category()) return false;
  const auto code = static_cast<http::error>(error.value());
  return code == http::error::header_limit ||
         (code >= http::error::bad_line_ending && code <= http::error::multiple_content_length);
}

// The innermost cause of a failed read: short and human.
std::string receive_cause(const boost::system::error_code& error) {
  if (is_not_http(error)) return "the answer isn't HTTP (" + system_error_text(error) + ")";
  return system_error_text(error);
}

// Copies a piece of a head into place; gives where the next one goes.
char* put(char* p, std::string_view piece) {
  if (piece.empty()) return p;
  std::memcpy(p, piece.data(), piece.size());
  return p + piece.size();
}

// The answer parser: status and fields into the head, body bytes into `out`.
class AnswerParser final : public http::basic_parser<false> {
 public:
  AnswerParser(std::vector<HttpField>& headers, std::string& out) : headers_(headers), out_(out) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
  }
  std::uint16_t status() const { return status_; }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override {
    status_ = static_cast<std::uint16_t>(code);
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
    if (header_done_) {  // trailer fields are dropped, once counted
      trailer_bytes_ += name.size() + value.size() + 4;
      if (trailer_bytes_ > kTrailerLimit) ec = make_error(FramingError::TrailersTooLong);
      return;
    }
    headers_.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(beast::error_code&) override { header_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    out_.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view extensions, beast::error_code& ec) override {
    if (extensions.size() > kChunkLineLimit) ec = make_error(FramingError::ChunkLineTooLong);
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    out_.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  std::vector<HttpField>& headers_;
  std::string& out_;
  std::uint16_t status_ = 0;
  bool header_done_ = false;
  std::size_t trailer_bytes_ = 0;
};

// What the parser leaves unparsed in a chunked body is framing: a chunk-size
// line not yet ended (after the CRLF that closes the chunk before it), or the
// last chunk's line and its trailer fields. Beast bounds neither, so the bytes
// kept for it are bounded here.
boost::system::error_code framing_past_bounds(const AnswerParser& parser, const beast::flat_buffer& buffer) {
  if (!parser.is_header_done() || !parser.chunked() || buffer.size() <= kChunkLineLimit) return {};
  const std::string_view rest(static_cast<const char*>(buffer.data().data()), buffer.size());
  const std::size_t line_start = rest.starts_with("\r\n") ? 2 : 0;
  if (rest.find('\n', line_start) == std::string_view::npos) return make_error(FramingError::ChunkLineTooLong);
  if (rest.size() > kChunkLineLimit + kTrailerLimit) return make_error(FramingError::TrailersTooLong);
  return {};
}

// Parses the body bytes already in the buffer, without reading.
void parse_buffered(beast::flat_buffer& buffer, AnswerParser& parser, boost::system::error_code& error) {
  while (buffer.size() > 0 && !parser.is_done()) {
    const std::size_t used = parser.put(buffer.data(), error);
    buffer.consume(used);
    if (error == http::error::need_more) {
      error = framing_past_bounds(parser, buffer);
      return;
    }
    if (error || used == 0) return;
  }
}

}  // namespace

class HttpTransferImpl final : public HttpTransfer {
 public:
  HttpTransferImpl(std::shared_ptr<HttpClientImpl> client, ClientRequest request, asio::any_io_executor executor)
      : client_(std::move(client)),
        executor_(std::move(executor)),
        context_(&asio::query(executor_, asio::execution::context_as<asio::execution_context&>)),
        request_(std::move(request)),
        url_(std::move(request_.url)) {
    client_->active()++;
  }
  ~HttpTransferImpl() override {
    for (auto& h : request_.headers) wipe_string(h.value);
    client_->active()--;
  }
  HttpTransferImpl(const HttpTransferImpl&) = delete;
  HttpTransferImpl& operator=(const HttpTransferImpl&) = delete;

  asio::awaitable<HeadResult> head();
  asio::awaitable<ChunkResult> read();
  void abort() {
    aborted_ = true;
    if (!connection_) return;
    boost::system::error_code ignored;
    connection_->socket.close(ignored);
  }

 private:
  // A new connection for the URL's route.
  asio::awaitable<std::optional<HttpFailure>> connect_new(const UrlParts& parts);
  // One request and its answer's head on one connection; `stale` is set
  // when a reused connection failed before any answer byte came.
  asio::awaitable<std::optional<HttpFailure>> exchange(std::string_view path, bool& stale);
  void write_request_head(std::string& head, std::string_view path) const;
  asio::awaitable<boost::system::error_code> read_more();
  void finish_body();
  asio::awaitable<bool> drain_redirect_body();

  std::shared_ptr<HttpClientImpl> client_;
  asio::any_io_executor executor_;
  asio::execution_context* context_;  // the executor's, which the pool goes by
  ClientRequest request_;
  std::string url_;     // the request's URL, then each redirect's
  std::string origin_;  // after a redirect: where the credential may go
  bool redirected_ = false;
  bool send_body_ = true;

  ConnectionPtr connection_;
  std::vector<HttpField> headers_;
  std::string out_;
  std::optional<AnswerParser> parser_;
  bool head_request_ = false;
  bool done_ = false;
  bool aborted_ = false;
};

// The head is measured first and written into a buffer that already holds
// that much: no reallocation leaves a copy of the credential behind.
void HttpTransferImpl::write_request_head(std::string& head, std::string_view path) const {
  const Route& route = connection_->route;
  const bool body = send_body_ && request_.body &&
                    (!request_.body->empty() || (request_.method != "GET" && request_.method != "HEAD"));
  // The credential goes only to the original origin.
  const bool same_origin = !redirected_ || route.target.origin == origin_;
  const auto sent = [&](const HttpField& h) { return same_origin || !ascii_iequals(h.name, "authorization"); };
  const bool absolute = route.proxy && !route.target.tls;  // a plain http proxy is given the whole address
  const bool slash = path.empty() || path.front() != '/';
  const bool proxy_authorization = absolute && !route.proxy->authorization.empty();
  char length[24];
  std::size_t length_size = 0;
  if (body) {
    length_size =
        static_cast<std::size_t>(std::to_chars(length, length + sizeof length, request_.body->size()).ptr - length);
  }

  bool has_user_agent = false;
  bool has_accept = false;
  std::size_t size = request_.method.size() + 1 + (absolute ? 7 + route.target.host_header.size() : 0) + slash +
                     path.size() + 17 + route.target.host_header.size() + 2 + 2;
  for (const auto& h : request_.headers) {
    if (sent(h)) size += h.name.size() + 2 + h.value.size() + 2;
    has_user_agent = has_user_agent || ascii_iequals(h.name, "user-agent");
    has_accept = has_accept || ascii_iequals(h.name, "accept");
  }
  if (!has_user_agent) size += 12 + kUserAgent.size() + 2;
  if (!has_accept) size += 13;
  if (proxy_authorization) size += 21 + route.proxy->authorization.size() + 2;
  if (body) size += 16 + length_size + 2;
  head.clear();
  head.resize_and_overwrite(size, [&](char* out, std::size_t) {
    char* p = out;
    p = put(p, request_.method);
    *p++ = ' ';
    if (absolute) {
      p = put(p, "http://"sv);
      p = put(p, route.target.host_header);
    }
    if (slash) *p++ = '/';
    p = put(p, path);
    p = put(p, " HTTP/1.1\r\nHost: "sv);
    p = put(p, route.target.host_header);
    p = put(p, "\r\n"sv);
    for (const auto& h : request_.headers) {
      if (!sent(h)) continue;
      p = put(p, h.name);
      p = put(p, ": "sv);
      p = put(p, h.value);
      p = put(p, "\r\n"sv);
    }
    if (!has_user_agent) {
      p = put(p, "User-Agent: "sv);
      p = put(p, kUserAgent);
      p = put(p, "\r\n"sv);
    }
    if (!has_accept) p = put(p, "Accept: */*\r\n"sv);
    if (proxy_authorization) {
      p = put(p, "Proxy-Authorization: "sv);
      p = put(p, route.proxy->authorization.view());
      p = put(p, "\r\n"sv);
    }
    if (body) {
      p = put(p, "Content-Length: "sv);
      p = put(p, std::string_view(length, length_size));
      p = put(p, "\r\n"sv);
    }
    p = put(p, "\r\n"sv);
    return static_cast<std::size_t>(p - out);
  });
}

asio::awaitable<std::optional<HttpFailure>> HttpTransferImpl::exchange(std::string_view path, bool& stale) {
  stale = false;
  Connection& connection = *connection_;
  std::string& head = connection.head;
  write_request_head(head, path);
  const bool with_body = send_body_ && request_.body && !request_.body->empty();
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                                  with_body ? asio::buffer(*request_.body) : asio::const_buffer()};
  boost::system::error_code error;
  if (connection.tls) {
    std::tie(error, std::ignore) = co_await asio::async_write(*connection.tls, buffers, kAwait);
  } else {
    // Usually the socket takes the whole request at once, without the event loop.
    const std::size_t written = write_in_place(connection.socket, buffers, error);
    if (!error && written < asio::buffer_size(buffers))
      error = co_await write_rest(connection.socket, buffers, written);
  }
  // Only the bytes written need wiping: the buffer is wiped after every use.
  OPENSSL_cleanse(head.data(), head.size());
  head.clear();
  if (error) {
    stale = connection.reused;
    co_return failure(HttpFailure::Stage::Send, {"Failed sending data to the peer", system_error_text(error)});
  }
  // The request is sent and nothing of the answer is at hand: the read
  // waits for the start of the answer.
  if (connection.buffer.size() == 0) {
    (connection.tls ? connection.tls->next_layer() : connection.reads).expect_message_start();
  }
  // Interim answers (100 Continue and the like) are skipped.
  for (;;) {
    headers_.clear();
    headers_.reserve(8);
    out_.clear();
    parser_.emplace(headers_, out_);
    if (head_request_) parser_->skip(true);
    // (No co_await inside ?: : GCC 12 miscompiles it.)
    if (connection.tls) {
      error = co_await read_header(*connection.tls, connection.buffer, *parser_);
    } else {
      error = co_await read_header(connection.reads, connection.buffer, *parser_);
    }
    if (error) {
      const bool nothing_came = !parser_->got_some();
      stale = connection.reused && nothing_came;
      if (nothing_came && (error == http::error::end_of_stream || error == asio::error::eof)) {
        co_return failure(HttpFailure::Stage::Other,
                          {"Server returned nothing (no headers, no data)", "Empty reply from server"});
      }
      co_return failure(HttpFailure::Stage::Other, {"Failure when receiving data from the peer", receive_cause(error)});
    }
    const std::uint16_t status = parser_->status();
    if (status / 100 != 1 || status == 101) break;
  }
  parser_->eager(true);
  co_return std::nullopt;
}

// Reads what has come and parses it. Unlike Beast's read_some, it doesn't go
// on reading when the body bytes at hand end inside a chunk's framing: those
// bytes are handed over first.
asio::awaitable<boost::system::error_code> HttpTransferImpl::read_more() {
  Connection& connection = *connection_;
  // A full 64 KiB a read: beast::read_size stays at 512 bytes while the buffer
  // is small, a system call (under wine a server round trip) per 512 bytes.
  auto space = connection.buffer.prepare(64 * 1024);
  boost::system::error_code error;
  std::size_t n = 0;
  if (connection.tls) {
    std::tie(error, n) = co_await connection.tls->async_read_some(space, kAwait);
  } else {
    std::tie(error, n) = co_await connection.reads.async_read_some(space, kAwait);
  }
  connection.buffer.commit(n);
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
    // The end of a body that runs to the close, or an answer cut short. Over
    // TLS only close_notify ends such a body: a bare close may be anyone's
    // cut, so it ends only answers whose framing is already complete.
    const bool truncated = error == asio::ssl::error::stream_truncated;
    if (!parser_->got_some()) co_return http::error::end_of_stream;
    error = {};
    parse_buffered(connection.buffer, *parser_, error);
    if (!error && !parser_->is_done()) {
      if (truncated) co_return http::error::partial_message;
      parser_->put_eof(error);
    }
    co_return error;
  }
  if (error) co_return error;
  parse_buffered(connection.buffer, *parser_, error);
  co_return error;
}

// The body is complete: the connection goes back to the pool if it can serve another.
void HttpTransferImpl::finish_body() {
  done_ = true;
  if (connection_ && parser_->keep_alive() && connection_->buffer.size() == 0) {
    client_->pool().give_back(context_, std::move(connection_));
  }
  connection_.reset();
}

asio::awaitable<bool> HttpTransferImpl::drain_redirect_body() {
  boost::system::error_code error;
  parse_buffered(connection_->buffer, *parser_, error);
  while (!error && !parser_->is_done()) {
    if (out_.size() > kRedirectBodyLimit) co_return false;
    error = co_await read_more();
  }
  co_return !error && parser_->is_done();
}

asio::awaitable<std::optional<HttpFailure>> HttpTransferImpl::connect_new(const UrlParts& parts) {
  // A pooled connection's route was made from the same prefix, so this runs only for new ones.
  auto route = client_->route_for(url_, parts);
  if (!route) co_return std::move(route.error());
  auto made = co_await client_->connect(executor_, std::move(*route));
  if (!made) co_return std::move(made.error());
  if (aborted_) co_return failure(HttpFailure::Stage::Other, {"the transfer was closed"});
  connection_ = std::move(*made);
  co_return std::nullopt;
}

asio::awaitable<HeadResult> HttpTransferImpl::head() {
  head_request_ = request_.method == "HEAD";
  for (int redirects = 0;; ++redirects) {
    auto parts = split_url(url_);
    if (!parts) co_return std::unexpected(failure(HttpFailure::Stage::Request, {std::move(parts.error())}));
    if (!is_sendable_path(parts->path)) {
      // The route's own failure comes first, as for any URL.
      auto route = client_->route_for(url_, *parts);
      if (!route) co_return std::unexpected(std::move(route.error()));
      co_return std::unexpected(failure(HttpFailure::Stage::Request, {"the URL " + url_ + " is malformed"}));
    }
    // A reused connection that turns out closed is replaced once.
    std::optional<HttpFailure> failed;
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Closed meanwhile (a stale connection's retry, a redirect): nothing more goes out.
      if (aborted_) co_return std::unexpected(failure(HttpFailure::Stage::Other, {"the transfer was closed"}));
      connection_ = attempt == 0 ? client_->pool().take(context_, parts->prefix) : nullptr;
      if (!connection_) {
        if (auto not_open = co_await connect_new(*parts)) co_return std::unexpected(std::move(*not_open));
      }
      bool stale = false;
      failed = co_await exchange(parts->path, stale);
      if (!failed || !stale) break;
      connection_.reset();
    }
    if (failed) {
      connection_.reset();
      co_return std::unexpected(std::move(*failed));
    }

    const std::uint16_t status = parser_->status();
    std::optional<std::string> next;
    if (client_->options().follow_redirects) next = redirect_target(status, headers_, url_);
    if (!next) break;  // the final answer
    const bool from_tls = connection_->route.target.tls;
    if (auto refused = refuse_redirect(redirects, from_tls, *next)) {
      connection_.reset();
      co_return std::unexpected(std::move(*refused));
    }
    if (!redirected_) {
      origin_ = connection_->route.target.origin;
      redirected_ = true;
    }
    // The redirect's own answer goes nowhere; its connection may serve the next request.
    if (co_await drain_redirect_body()) {
      finish_body();
    } else {
      connection_.reset();
    }
    done_ = false;
    if (redirect_turns_into_get(status, request_.method)) {
      request_.method = "GET";
      send_body_ = false;
    }
    url_ = std::move(*next);
  }

  HttpHead result;
  result.status = parser_->status();
  result.headers = std::move(headers_);
  // Body bytes that came with the head are handed over with it.
  boost::system::error_code error;
  parse_buffered(connection_->buffer, *parser_, error);
  if (error) {
    connection_.reset();
    co_return std::unexpected(
        failure(HttpFailure::Stage::Other, {"Failure when receiving data from the peer", receive_cause(error)}));
  }
  result.body_start.swap(out_);
  if (parser_->is_done()) {
    result.body_complete = true;
    finish_body();
  }
  co_return result;
}

asio::awaitable<ChunkResult> HttpTransferImpl::read() {
  out_.clear();
  if (done_ || !parser_) co_return HttpChunk{{}, true};
  if (!connection_) {
    co_return std::unexpected(failure(HttpFailure::Stage::Other, {"the answer was already broken off"}));
  }
  boost::system::error_code error;
  parse_buffered(connection_->buffer, *parser_, error);
  while (!error && out_.empty() && !parser_->is_done()) error = co_await read_more();
  if (error) {
    connection_.reset();
    const bool cut = error == http::error::partial_message || error == http::error::end_of_stream;
    co_return std::unexpected(
        failure(HttpFailure::Stage::Other,
                {"Failure when receiving data from the peer",
                 cut ? std::string("the model API's answer broke off before its end") : receive_cause(error)}));
  }
  if (parser_->is_done()) finish_body();
  if (out_.empty()) co_return HttpChunk{{}, true};
  co_return HttpChunk{out_, false};
}

HttpTransfer::~HttpTransfer() = default;
void HttpTransfer::abort() { static_cast<HttpTransferImpl*>(this)->abort(); }
asio::awaitable<HeadResult> HttpTransfer::head() { return static_cast<HttpTransferImpl*>(this)->head(); }
asio::awaitable<ChunkResult> HttpTransfer::read() { return static_cast<HttpTransferImpl*>(this)->read(); }

std::unique_ptr<HttpTransfer> HttpClient::start(ClientRequest request, asio::any_io_executor executor) {
  return std::make_unique<HttpTransferImpl>(impl_, std::move(request), std::move(executor));
}
