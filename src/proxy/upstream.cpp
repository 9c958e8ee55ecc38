// The upstream client: connection set-up (resolve, connect, proxy tunnel,
// TLS and pins), the per-context keep-alive pool, the request write and the
// answer parser.
#include "proxy/upstream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "http/curl_handles.h"
#include "proto/base64url.h"
#include "proxy/write_all.h"
#include "secret.h"
#include "text.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket&>;
using Clock = std::chrono::steady_clock;

namespace {

// With as_tuple, awaited operations hand back their error code instead of throwing, so each step
// can turn its failure into an UpstreamFailure.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// AnswerParser uses this as its header limit; a longer answer head fails the read.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// head() checks this when a redirect arrives with `redirects` already at 10, so at most 10
// redirects are followed.
constexpr int kMaxRedirects = 10;
// The body of a redirect is read and dropped up to this size, so that its
// connection can be reused; a larger one closes the connection.
constexpr std::size_t kRedirectBodyLimit = 64 * 1024;
// give_back drops the oldest idle connection of a route once its list holds this many.
constexpr std::size_t kMaxIdlePerOrigin = 256;
// TCP keep-alive on upstream connections: a peer that vanished is found
// within a few minutes; a live peer answers the probes, however long a
// stream pauses.
constexpr int kKeepAliveIdle = 60;
// With these values Linux declares a silent peer dead about 60 + 4 × 15 = 120 s after the last
// traffic.
constexpr int kKeepAliveInterval = 15;
constexpr int kKeepAliveProbes = 4;

// Chains go from the general message to the detailed one; innermost() returns the last entry.
UpstreamFailure failure(UpstreamFailure::Stage stage, std::vector<std::string> chain) {
  return UpstreamFailure{stage, std::move(chain)};
}

std::string lower(std::string_view text) { return ascii_lower(text); }

// Names are compared case-insensitively, so "Accept" and "accept" count as the same header when
// defaults are added.
bool has_header(const std::vector<UpstreamHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return true;
  }
  return false;
}

// Where a URL says to go: scheme, host, port, and the target as written.
struct Target {
  bool tls = false;
  std::string host;         // as connected to and checked in the certificate (IPv6 without brackets)
  std::string host_header;  // host, and the port when it isn't the scheme's default
  std::uint16_t port = 0;
  std::string path;    // the request target, exactly as in the URL (no normalisation)
  std::string origin;  // scheme://host:port
  // Decides whether start_tls checks a host name (with SNI) or an IP address against the
  // certificate.
  bool host_is_ip = false;
};

// Splits a URL of http or https into its target. The part after the
// authority is taken as written: the path the gate decided on goes out byte
// for byte.
std::expected<Target, std::string> parse_target(std::string_view url) {
  // Each rejection repeats the whole URL in its message.
  const auto malformed = [&] { return std::unexpected("the URL " + std::string(url) + " is malformed"); };
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return malformed();
  // Only the scheme and authority are handed to Boost.URL; the rest is kept as raw text, so that
  // parser can't rewrite or refuse it.
  std::size_t authority_end = url.find_first_of("/?#", scheme_end + 3);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  auto parsed = boost::urls::parse_uri(url.substr(0, authority_end));
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return malformed();
  Target target;
  const std::string scheme = lower(parsed->scheme());
  if (scheme == "https") {
    target.tls = true;
  } else if (scheme != "http") {
    return std::unexpected("the URL " + std::string(url) + " has a scheme other than http and https");
  }
  const std::uint16_t default_port = target.tls ? 443 : 80;
  target.port = parsed->has_port() ? parsed->port_number() : default_port;
  if (parsed->has_port() && (parsed->port().empty() || target.port == 0)) return malformed();
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    target.host = parsed->host_ipv6_address().to_string();
    target.host_is_ip = true;
  } else {
    // Lower-casing gives one spelling for the pool key, the no_proxy match and the certificate
    // check.
    target.host = lower(parsed->host());
    target.host_is_ip = parsed->host_type() == boost::urls::host_type::ipv4;
  }
  target.host_header = std::string(parsed->encoded_host_address());
  if (parsed->host_type() == boost::urls::host_type::ipv6) target.host_header = "[" + target.host + "]";
  if (target.port != default_port) target.host_header += ":" + std::to_string(target.port);
  std::string_view rest = url.substr(authority_end);
  // The fragment is never sent.
  rest = rest.substr(0, rest.find('#'));
  for (char c : rest) {
    const auto b = static_cast<unsigned char>(c);
    // A space, control byte or DEL in the target could split the request line or inject header
    // lines, so such a URL is refused.
    if (b <= 0x20 || b == 0x7f) return malformed();
  }
  // "?q=1" becomes "/?q=1" and an empty rest becomes "/".
  target.path = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  target.origin = (target.tls ? "https://" : "http://") + target.host_header;
  if (target.port == default_port) target.origin += ":" + std::to_string(target.port);
  return target;
}

// An http proxy from the environment: where to connect, and its credentials.
struct ProxyRoute {
  std::string host;
  std::uint16_t port = 0;
  std::string authorization;  // "Basic ..." or empty
};

// A bare "host:port" is read as http; any other scheme is refused. Credentials in the URL become a
// Basic header, and the joined text is wiped once it has been encoded.
std::expected<ProxyRoute, std::string> parse_proxy(std::string_view text) {
  std::string url(trim_blanks(text));
  if (url.find("://") == std::string::npos) url = "http://" + url;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
    return std::unexpected("the proxy address " + std::string(text) + " is malformed");
  }
  if (lower(parsed->scheme()) != "http") {
    return std::unexpected("the proxy scheme " + std::string(parsed->scheme()) + " isn't supported");
  }
  ProxyRoute route;
  route.host = parsed->host_type() == boost::urls::host_type::ipv6 ? parsed->host_ipv6_address().to_string()
                                                                   : std::string(parsed->host());
  // For example, "proxy.lan" gives port 1080.
  route.port = parsed->has_port() ? parsed->port_number() : 1080;  // libcurl's default proxy port
  if (parsed->has_userinfo()) {
    std::string credentials = std::string(parsed->user()) + ":" + std::string(parsed->password());
    route.authorization = "Basic " + base64_encode(credentials);
    wipe_string(credentials);
  }
  return route;
}

// One connection to an origin (directly or through a proxy), with the bytes
// read past the last answer.
struct Connection {
  explicit Connection(const asio::any_io_executor& executor) : socket(executor) {}
  tcp::socket socket;
  std::unique_ptr<TlsStream> tls;  // declared after the socket: goes first
  // Holds bytes read past the current answer; finish_body pools the connection only when this is
  // empty.
  beast::flat_buffer buffer;
  // Set by give_back; take refuses a connection idle for options().idle_limit or longer.
  Clock::time_point idle_since;
  // Set by take. It makes a failure before any answer byte count as stale, so head() retries once
  // on a new connection.
  bool reused = false;
};

using ConnectionPtr = std::shared_ptr<Connection>;

std::string system_text(const boost::system::error_code& error) { return error.message(); }

// Called once the connection is up; every option's error is ignored, since a failed option
// shouldn't fail the request.
void set_socket_options(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdle, sizeof kKeepAliveIdle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveInterval, sizeof kKeepAliveInterval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
  // Writes that can finish at once are done in place (write_all).
  socket.non_blocking(true, ignored);
}

// Plain sockets go through write_all, which can finish in place on the non-blocking socket; TLS
// streams need async_write.
template <class Buffers>
asio::awaitable<boost::system::error_code> send_all(Connection& connection, const Buffers& buffers) {
  if (!connection.tls) co_return co_await write_all(connection.socket, buffers);
  auto [error, n] = co_await asio::async_write(*connection.tls, buffers, kAwait);
  (void)n;
  co_return error;
}

// The answer parser: status and fields into the head, body bytes into `out`.
class AnswerParser final : public http::basic_parser<false> {
 public:
  // The body has no limit because answers are streamed out in pieces; each piece is collected in
  // `out_`, which the transfer clears between reads.
  AnswerParser(std::vector<UpstreamHeader>& headers, std::string& out) : headers_(headers), out_(out) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
  }
  std::uint16_t status() const { return status_; }

 private:
  // Never called: the parser is a response parser (the `false` template argument).
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override {
    status_ = static_cast<std::uint16_t>(code);
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    // `header_done_` is set when the head ends, so fields seen after that are chunked-body
    // trailers and never reach the head's list.
    if (header_done_) return;  // trailer fields are dropped
    headers_.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(beast::error_code&) override { header_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  // Returning the full size tells Beast that every byte was taken.
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    out_.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    out_.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  std::vector<UpstreamHeader>& headers_;
  std::string& out_;
  std::uint16_t status_ = 0;
  bool header_done_ = false;
};

// Shared by plain and TLS streams; the caller picks the stream.
template <class Stream>
asio::awaitable<boost::system::error_code> read_header(Stream& stream, beast::flat_buffer& buffer,
                                                       AnswerParser& parser) {
  auto [error, n] = co_await http::async_read_header(stream, buffer, parser, kAwait);
  (void)n;
  co_return error;
}

// Parses the body bytes already in the buffer, without reading.
void parse_buffered(beast::flat_buffer& buffer, AnswerParser& parser, boost::system::error_code& error) {
  while (buffer.size() > 0 && !parser.is_done()) {
    const std::size_t used = parser.put(buffer.data(), error);
    buffer.consume(used);
    if (error == http::error::need_more) {
      error = {};
      return;
    }
    if (error || used == 0) return;
  }
}

// 300, 304 and 305 are not in the list, so they end up as final answers.
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// The static empty string lets callers hold the returned reference even when the chain is empty.
const std::string& UpstreamFailure::innermost() const {
  static const std::string empty;
  return chain.empty() ? empty : chain.back();
}

// TLS targets use the https proxy and plain targets the http proxy; an empty result means a direct
// connection.
std::string_view UpstreamProxies::for_target(bool tls, std::string_view host) const {
  const std::string& proxy = tls ? https : http;
  if (proxy.empty() || no_proxy_matches(no_proxy, host)) return {};
  return proxy;
}

UpstreamProxies UpstreamProxies::from_environment() {
  // Returns the first variable that is set and non-empty, in the order listed, so lower-case
  // spellings win.
  const auto first = [](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') return std::string(value);
    }
    return std::string();
  };
  UpstreamProxies proxies;
  // HTTP_PROXY in capitals is not read: a CGI program's Proxy header sets it.
  proxies.http = first({"http_proxy", "all_proxy", "ALL_PROXY"});
  proxies.https = first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  proxies.no_proxy = first({"no_proxy", "NO_PROXY"});
  return proxies;
}

namespace {

// Anything other than dotted IPv4, including IPv6, gives nullopt, so CIDR entries can only match
// IPv4 hosts.
std::optional<std::uint32_t> ipv4_value(std::string_view text) {
  boost::system::error_code error;
  const auto address = asio::ip::make_address_v4(std::string(text), error);
  if (error) return std::nullopt;
  return address.to_uint();
}

// "*" matches every host; "a.b.c.d/n" is a CIDR test; anything else is a domain that matches
// itself and its subdomains.
bool entry_matches(std::string_view entry, std::string_view host) {
  if (entry == "*") return true;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const auto network = ipv4_value(entry.substr(0, slash));
    const auto address = ipv4_value(host);
    unsigned bits = 0;
    const auto digits = entry.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (!network || !address || ec != std::errc() || end != digits.data() + digits.size() || bits > 32) {
      return false;
    }
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (*network & mask) == (*address & mask);
  }
  // Brackets come off IPv6 entries, and leading and trailing dots are stripped, so ".example.com"
  // and "example.com." act like "example.com".
  if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
  while (entry.starts_with('.')) entry.remove_prefix(1);
  while (entry.ends_with('.')) entry.remove_suffix(1);
  while (host.ends_with('.')) host.remove_suffix(1);
  // An entry made only of dots matches nothing.
  if (entry.empty()) return false;
  if (ascii_iequals(entry, host)) return true;
  // A suffix must start at a dot: "example.com" matches "api.example.com" but not
  // "badexample.com".
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         ascii_iequals(host.substr(host.size() - entry.size()), entry);
}

}  // namespace

// Entries may be separated by commas, spaces or tabs; the empty entries left by ", " are skipped,
// and a bracketed host is unbracketed first.
bool no_proxy_matches(std::string_view list, std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  while (!list.empty()) {
    const std::size_t end = list.find_first_of(", \t");
    const std::string_view entry = list.substr(0, end);
    if (!entry.empty() && entry_matches(entry, host)) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

// The settings, the TLS context, the count of transfers and the idle
// connections, by io context and route.
class UpstreamClientImpl {
 public:
  // Shared through shared_ptr by the client and each transfer, so it stays alive while any
  // transfer does. The mutex guards only the idle pool, since transfers may run on different io
  // contexts.
  UpstreamClientImpl(UpstreamOptions options, std::shared_ptr<SSL_CTX> tls_context)
      : options_(std::move(options)), tls_context_(std::move(tls_context)) {}

  const UpstreamOptions& options() const { return options_; }
  SSL_CTX* tls_context() const { return tls_context_.get(); }
  std::atomic<std::size_t>& active() { return active_; }

  // The key includes the execution context, so a connection is reused only on the context that
  // owns its socket. The newest idle connection is tried first, and expired ones met on the way
  // are dropped. A taken connection is not checked for being alive: head() deals with that through
  // `stale`.
  ConnectionPtr take(const asio::any_io_executor& executor, const std::string& route) {
    std::lock_guard lock(mutex_);
    auto it = idle_.find({&asio::query(executor, asio::execution::context_as<asio::execution_context&>), route});
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    const auto now = Clock::now();
    while (!list.empty()) {
      ConnectionPtr connection = std::move(list.back());
      list.pop_back();
      if (now - connection->idle_since < options_.idle_limit) {
        connection->reused = true;
        return connection;
      }
    }
    return nullptr;
  }
  // The time is taken before the lock, to keep the locked part short.
  void give_back(const asio::any_io_executor& executor, const std::string& route, ConnectionPtr connection) {
    connection->idle_since = Clock::now();
    std::lock_guard lock(mutex_);
    auto& list = idle_[{&asio::query(executor, asio::execution::context_as<asio::execution_context&>), route}];
    // The oldest go first: they are the likeliest to have been closed.
    if (list.size() >= kMaxIdlePerOrigin) list.erase(list.begin());
    list.push_back(std::move(connection));
  }
  std::size_t idle_count() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, list] : idle_) n += list.size();
    return n;
  }
  // The pool is swapped out under the lock, and `dropped` is destroyed after the lock is released,
  // so sockets and TLS streams close outside the mutex.
  void clear() {
    std::map<Key, std::vector<ConnectionPtr>> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(idle_);
    }
  }

 private:
  using Key = std::pair<asio::execution_context*, std::string>;
  UpstreamOptions options_;
  std::shared_ptr<SSL_CTX> tls_context_;
  std::atomic<std::size_t> active_{0};
  mutable std::mutex mutex_;
  std::map<Key, std::vector<ConnectionPtr>> idle_;
};

// One request and its answer: head() must run first, then read() until it reports the end. The
// constructor and destructor keep the client's active count, and the destructor wipes every header
// value, since headers may hold the credential.
class UpstreamTransferImpl {
 public:
  UpstreamTransferImpl(std::shared_ptr<UpstreamClientImpl> client, UpstreamRequest request,
                       asio::any_io_executor executor)
      : client_(std::move(client)), executor_(std::move(executor)), request_(std::move(request)) {
    client_->active()++;
  }
  ~UpstreamTransferImpl() {
    for (auto& h : request_.headers) wipe_string(h.value);
    client_->active()--;
  }
  UpstreamTransferImpl(const UpstreamTransferImpl&) = delete;
  UpstreamTransferImpl& operator=(const UpstreamTransferImpl&) = delete;

  asio::awaitable<HeadResult> head();
  asio::awaitable<ChunkResult> read();

 private:
  // The route of the current target: which connections can serve it.
  struct Route {
    Target target;
    std::optional<ProxyRoute> proxy;
    std::string key;  // the pool's key
  };

  std::expected<Route, UpstreamFailure> route_for(const std::string& url) const;
  asio::awaitable<std::expected<ConnectionPtr, UpstreamFailure>> connect(const Route& route);
  asio::awaitable<std::optional<UpstreamFailure>> establish(const ConnectionPtr& connection, const Route& route);
  asio::awaitable<std::optional<UpstreamFailure>> open_tunnel(Connection& connection, const Route& route);
  asio::awaitable<std::optional<UpstreamFailure>> start_tls(Connection& connection, const Route& route);
  // One request and its answer's head on one connection; `stale` is set
  // when a reused connection failed before any answer byte came.
  asio::awaitable<std::optional<UpstreamFailure>> exchange(const Route& route, bool& stale);
  std::string request_head(const Route& route) const;
  asio::awaitable<boost::system::error_code> read_more();
  void finish_body();
  asio::awaitable<bool> drain_redirect_body();

  std::shared_ptr<UpstreamClientImpl> client_;
  asio::any_io_executor executor_;
  UpstreamRequest request_;
  // Set from the first URL only, so a redirect can't move the credential to another origin.
  std::string origin_;  // where the credential may go
  // Cleared when a redirect turns the request into a GET.
  bool send_body_ = true;

  ConnectionPtr connection_;
  std::string route_key_;
  // The parser holds references to `headers_` and `out_`, so both are cleared before each new
  // answer and must outlive `parser_`.
  std::vector<UpstreamHeader> headers_;
  std::string out_;
  std::optional<AnswerParser> parser_;
  bool head_request_ = false;
  // Set by finish_body; read() then reports the end without touching the network.
  bool done_ = false;
};

std::expected<UpstreamTransferImpl::Route, UpstreamFailure> UpstreamTransferImpl::route_for(
    const std::string& url) const {
  auto target = parse_target(url);
  if (!target) return std::unexpected(failure(UpstreamFailure::Stage::Other, {target.error()}));
  Route route{std::move(*target), std::nullopt, {}};
  route.key = route.target.origin;
  if (std::string_view proxy = client_->options().proxies.for_target(route.target.tls, route.target.host);
      !proxy.empty()) {
    auto parsed = parse_proxy(proxy);
    // An unusable proxy setting is reported as a connect failure.
    if (!parsed) return std::unexpected(failure(UpstreamFailure::Stage::Connect, {parsed.error()}));
    route.key += " via " + parsed->host + ":" + std::to_string(parsed->port);
    route.proxy = std::move(*parsed);
  }
  if (route.target.tls && client_->tls_context() == nullptr) {
    return std::unexpected(failure(UpstreamFailure::Stage::Other, {"kiv has no TLS settings for " + url}));
  }
  return route;
}

// The timer closes the socket when the limit runs out, which makes the pending step fail. The
// handler holds only a weak_ptr, so a dropped connection isn't kept alive, and `over` keeps a late
// expiry from closing a connection that is already set up. A time-out is reported in place of
// whatever failure the close caused.
asio::awaitable<std::expected<ConnectionPtr, UpstreamFailure>> UpstreamTransferImpl::connect(const Route& route) {
  auto connection = std::make_shared<Connection>(executor_);
  // One time-out for the whole set-up: resolving, connecting, the tunnel and TLS.
  const auto limit = client_->options().api.connect_timeout;
  struct Watch {
    bool over = false;  // set-up ended: a late wake-up leaves the socket alone
    bool timed_out = false;
  };
  auto watch = std::make_shared<Watch>();
  asio::steady_timer timer(executor_, limit);
  timer.async_wait([weak = std::weak_ptr<Connection>(connection), watch](boost::system::error_code error) {
    auto connection = weak.lock();
    if (error || watch->over || !connection) return;
    watch->timed_out = true;
    boost::system::error_code ignored;
    connection->socket.close(ignored);
  });
  std::optional<UpstreamFailure> failed = co_await establish(connection, route);
  watch->over = true;
  timer.cancel();
  if (watch->timed_out) {
    co_return std::unexpected(failure(
        UpstreamFailure::Stage::TimedOut,
        {"Timeout was reached", "Connection timed out after " + std::to_string(limit.count()) + " milliseconds"}));
  }
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return connection;
}

// A matching name in options().resolve is replaced by its address; since the loop doesn't break,
// the last match wins. An IP literal skips DNS. With a proxy, the proxy's host is the one resolved
// and connected to.
asio::awaitable<std::optional<UpstreamFailure>> UpstreamTransferImpl::establish(const ConnectionPtr& connection,
                                                                                const Route& route) {
  const std::string& host = route.proxy ? route.proxy->host : route.target.host;
  const std::uint16_t port = route.proxy ? route.proxy->port : route.target.port;
  std::string address_text = host;
  for (const auto& [name, address] : client_->options().resolve) {
    if (ascii_iequals(name, host)) address_text = address;
  }
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code error;
  const auto literal = asio::ip::make_address(address_text, error);
  if (!error) {
    endpoints.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(executor_);
    auto [resolve_error, results] = co_await resolver.async_resolve(address_text, std::to_string(port), kAwait);
    if (resolve_error) {
      co_return failure(UpstreamFailure::Stage::Connect,
                        {route.proxy ? "Couldn't resolve proxy name" : "Couldn't resolve host name",
                         "Could not resolve " + std::string(route.proxy ? "proxy" : "host") + ": " + host});
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // Starting from an error makes an empty endpoint list fail like an unreachable host.
  boost::system::error_code connect_error = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    boost::system::error_code ignored;
    // Each endpoint gets a fresh socket, because a socket that failed to connect isn't reused.
    connection->socket.close(ignored);
    if (connection->socket.open(endpoint.protocol(), connect_error); connect_error) continue;
    const int fd = connection->socket.native_handle();
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    std::tie(connect_error) = co_await connection->socket.async_connect(endpoint, kAwait);
    if (!connect_error) break;
  }
  if (connect_error) {
    co_return failure(UpstreamFailure::Stage::Connect,
                      {"Couldn't connect to server", "Failed to connect to " + host + " port " + std::to_string(port) +
                                                         ": " + system_text(connect_error)});
  }
  set_socket_options(connection->socket);
  // Only TLS targets need a tunnel; plain http through a proxy uses the absolute-form request line
  // that request_head writes.
  if (route.proxy && route.target.tls) {
    if (auto failed = co_await open_tunnel(*connection, route)) co_return failed;
  }
  if (route.target.tls) {
    if (auto failed = co_await start_tls(*connection, route)) co_return failed;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<UpstreamFailure>> UpstreamTransferImpl::open_tunnel(Connection& connection,
                                                                                  const Route& route) {
  // IPv6 hosts need brackets here, for example "[::1]:443".
  const std::string authority =
      (route.target.host.find(':') != std::string::npos ? "[" + route.target.host + "]" : route.target.host) + ":" +
      std::to_string(route.target.port);
  std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!route.proxy->authorization.empty()) head += "Proxy-Authorization: " + route.proxy->authorization + "\r\n";
  head += "User-Agent: " + std::string(kUserAgent) + "\r\n\r\n";
  boost::system::error_code error = co_await write_all(connection.socket, asio::buffer(head));
  // The head may hold the proxy's Basic credentials.
  wipe_string(head);
  if (error) {
    co_return failure(UpstreamFailure::Stage::Connect, {"Failure when sending data to the proxy", system_text(error)});
  }
  http::response_parser<http::empty_body> answer;
  answer.skip(true);  // a tunnel's answer has no body
  auto [read_error, n] = co_await http::async_read_header(connection.socket, connection.buffer, answer, kAwait);
  (void)n;
  if (read_error) {
    co_return failure(UpstreamFailure::Stage::Connect,
                      {"Failure when receiving data from the proxy", "Proxy CONNECT aborted: " + read_error.message()});
  }
  const unsigned status = answer.get().result_int();
  // Any 2xx opens the tunnel; any other status fails with its number.
  if (status / 100 != 2) {
    co_return failure(UpstreamFailure::Stage::Connect, {"Failure when receiving data from the proxy",
                                                        "CONNECT tunnel failed, response " + std::to_string(status)});
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<UpstreamFailure>> UpstreamTransferImpl::start_tls(Connection& connection,
                                                                                const Route& route) {
  const auto tls_failure = [](std::string detail) {
    return failure(UpstreamFailure::Stage::Other, {"SSL connect error", std::move(detail)});
  };
  SSL* ssl = SSL_new(client_->tls_context());
  if (ssl == nullptr) co_return tls_failure("couldn't start TLS");
  connection.tls = std::make_unique<TlsStream>(connection.socket, ssl);
  const std::string& host = route.target.host;
  // Names get SNI plus host-name verification with no partial wildcards, so "f*.example.com" is
  // not accepted. IP addresses are checked against the certificate's IP entries, without SNI.
  if (!route.target.host_is_ip) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1) co_return tls_failure("couldn't set the host name to check");
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
    co_return tls_failure("couldn't set the address to check");
  }
  auto [error] = co_await connection.tls->async_handshake(asio::ssl::stream_base::client, kAwait);
  if (error) {
    // A failed certificate check gets its own message, kept apart from other handshake errors.
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
      co_return failure(UpstreamFailure::Stage::Other,
                        {"SSL peer certificate or SSH remote key was not OK",
                         std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verified)});
    }
    co_return tls_failure(error.message());
  }
  // The chain and the name have passed; now the key itself, before any byte is sent.
  if (!leaf_key_is_pinned(*client_->options().api.tls, SSL_get0_peer_certificate(ssl))) {
    co_return failure(UpstreamFailure::Stage::Other,
                      {"SSL: public key does not match pinned public key", std::string(kPinMismatchMessage)});
  }
  co_return std::nullopt;
}

std::string UpstreamTransferImpl::request_head(const Route& route) const {
  // Content-Length is sent for a non-empty body, and also for an empty body on methods other than
  // GET and HEAD, so an empty POST says "Content-Length: 0".
  const bool body = send_body_ && request_.body &&
                    (!request_.body->empty() || (request_.method != "GET" && request_.method != "HEAD"));
  std::string head;
  head.reserve(512);
  head += request_.method;
  head += ' ';
  // A plain http proxy is given the whole address.
  if (route.proxy && !route.target.tls) head += "http://" + route.target.host_header;
  head += route.target.path;
  head += " HTTP/1.1\r\nHost: ";
  head += route.target.host_header;
  head += "\r\n";
  const bool same_origin = route.target.origin == origin_;
  for (const auto& h : request_.headers) {
    // The credential goes only to the model API's own origin.
    if (!same_origin && ascii_iequals(h.name, "authorization")) continue;
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  // Defaults are added only when the caller didn't set these headers.
  if (!has_header(request_.headers, "user-agent")) {
    head += "User-Agent: ";
    head += kUserAgent;
    head += "\r\n";
  }
  if (!has_header(request_.headers, "accept")) head += "Accept: */*\r\n";
  // Through a TLS tunnel, the proxy credential went out in the CONNECT head instead.
  if (route.proxy && !route.target.tls && !route.proxy->authorization.empty()) {
    head += "Proxy-Authorization: " + route.proxy->authorization + "\r\n";
  }
  if (body) {
    head += "Content-Length: ";
    head += std::to_string(request_.body->size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// The head and the body are sent in one write of two buffers, and the head is wiped afterwards
// because it may carry the credential.
asio::awaitable<std::optional<UpstreamFailure>> UpstreamTransferImpl::exchange(const Route& route, bool& stale) {
  stale = false;
  Connection& connection = *connection_;
  std::string head = request_head(route);
  const bool with_body = send_body_ && request_.body && !request_.body->empty();
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                                  with_body ? asio::buffer(*request_.body) : asio::const_buffer()};
  boost::system::error_code error = co_await send_all(connection, buffers);
  wipe_string(head);
  if (error) {
    stale = connection.reused;
    co_return failure(UpstreamFailure::Stage::Send, {"Failed sending data to the peer", system_text(error)});
  }
  // Interim answers (100 Continue and the like) are skipped.
  for (;;) {
    headers_.clear();
    out_.clear();
    // A fresh parser for each answer, because a finished parser can't start a new message.
    parser_.emplace(headers_, out_);
    // Skipping tells the parser that a HEAD answer has no body, whatever its Content-Length says.
    if (head_request_) parser_->skip(true);
    // (No co_await inside ?: : GCC 12 miscompiles it.)
    if (connection.tls) {
      error = co_await read_header(*connection.tls, connection.buffer, *parser_);
    } else {
      error = co_await read_header(connection.socket, connection.buffer, *parser_);
    }
    if (error) {
      const bool nothing_came = !parser_->got_some();
      stale = connection.reused && nothing_came;
      if (nothing_came && (error == http::error::end_of_stream || error == asio::error::eof)) {
        co_return failure(UpstreamFailure::Stage::Other,
                          {"Server returned nothing (no headers, no data)", "Empty reply from server"});
      }
      co_return failure(UpstreamFailure::Stage::Other, {"Failure when receiving data from the peer", error.message()});
    }
    const std::uint16_t status = parser_->status();
    // 101 is treated as a final answer, like any status outside 1xx.
    if (status / 100 != 1 || status == 101) break;
  }
  // From now on, put() goes on into the body instead of stopping after the head.
  parser_->eager(true);
  co_return std::nullopt;
}

// Reads what has come and parses it. Unlike Beast's read_some, it doesn't go
// on reading when the body bytes at hand end inside a chunk's framing: those
// bytes are handed over first.
asio::awaitable<boost::system::error_code> UpstreamTransferImpl::read_more() {
  // read_size picks how much to read, up to 64 KiB.
  Connection& connection = *connection_;
  auto space = connection.buffer.prepare(beast::read_size(connection.buffer, 64 * 1024));
  boost::system::error_code error;
  std::size_t n = 0;
  if (connection.tls) {
    std::tie(error, n) = co_await connection.tls->async_read_some(space, kAwait);
  } else {
    std::tie(error, n) = co_await connection.socket.async_read_some(space, kAwait);
  }
  connection.buffer.commit(n);
  // With nothing parsed this is an empty reply. Otherwise the bytes left are parsed and put_eof
  // either completes a body that ends at the close or reports partial_message.
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
    // The end of a body that runs to the close, or an answer cut short.
    if (!parser_->got_some()) co_return http::error::end_of_stream;
    error = {};
    parse_buffered(connection.buffer, *parser_, error);
    if (!error && !parser_->is_done()) parser_->put_eof(error);
    co_return error;
  }
  if (error) co_return error;
  parse_buffered(connection.buffer, *parser_, error);
  co_return error;
}

// The body is complete: the connection goes back to the pool if it can serve another.
void UpstreamTransferImpl::finish_body() {
  done_ = true;
  // Leftover bytes mean the stream no longer lines up with the next answer, so such a connection,
  // or one the answer marks as not kept alive, is closed instead of pooled.
  if (connection_ && parser_->keep_alive() && connection_->buffer.size() == 0) {
    client_->give_back(executor_, route_key_, std::move(connection_));
  }
  connection_.reset();
}

// `out_` is not cleared while draining, so it measures the whole redirect body; past 64 KiB it
// gives up and the caller closes the connection.
asio::awaitable<bool> UpstreamTransferImpl::drain_redirect_body() {
  boost::system::error_code error;
  parse_buffered(connection_->buffer, *parser_, error);
  while (!error && !parser_->is_done()) {
    if (out_.size() > kRedirectBodyLimit) co_return false;
    error = co_await read_more();
  }
  co_return !error && parser_->is_done();
}

// Each pass sends the request to one URL; a redirect updates `url` and loops, and a final answer
// breaks out with `connection_` and `parser_` set.
asio::awaitable<HeadResult> UpstreamTransferImpl::head() {
  std::string url = request_.url;
  head_request_ = request_.method == "HEAD";
  for (int redirects = 0;; ++redirects) {
    auto route = route_for(url);
    if (!route) co_return std::unexpected(std::move(route.error()));
    if (redirects == 0) origin_ = route->target.origin;
    route_key_ = route->key;
    // A reused connection that turns out closed is replaced once.
    std::optional<UpstreamFailure> failed;
    // Attempt 0 may reuse a pooled connection, and attempt 1 always opens a new one. A retry
    // happens only when a reused connection failed before any answer byte, so at most one retry
    // per hop.
    for (int attempt = 0; attempt < 2; ++attempt) {
      connection_ = attempt == 0 ? client_->take(executor_, route_key_) : nullptr;
      if (!connection_) {
        auto made = co_await connect(*route);
        if (!made) co_return std::unexpected(std::move(made.error()));
        connection_ = std::move(*made);
      }
      bool stale = false;
      failed = co_await exchange(*route, stale);
      if (!failed || !stale) break;
      connection_.reset();
    }
    if (failed) {
      connection_.reset();
      co_return std::unexpected(std::move(*failed));
    }

    const std::uint16_t status = parser_->status();
    const UpstreamHeader* location = nullptr;
    // If Location appears more than once, the last one is used.
    for (const auto& h : headers_) {
      if (ascii_iequals(h.name, "location")) location = &h;
    }
    std::optional<boost::urls::url> next;
    if (is_redirect(status) && location != nullptr) {
      // Location is resolved against the current URL, so relative targets such as "/v2" work.
      auto base = boost::urls::parse_uri(url);
      auto reference = boost::urls::parse_uri_reference(location->value);
      if (base && reference) {
        next.emplace();
        if (!boost::urls::resolve(*base, *reference, *next)) next.reset();
      }
    }
    if (!next) break;  // the final answer
    if (redirects == kMaxRedirects) {
      connection_.reset();
      co_return std::unexpected(failure(UpstreamFailure::Stage::Other,
                                        {"Number of redirects hit maximum amount", "Maximum (10) redirects followed"}));
    }
    const std::string next_scheme = lower(next->scheme());
    // A redirect that changes the scheme, such as https to http, is refused.
    if (next_scheme != (route->target.tls ? "https" : "http")) {
      connection_.reset();
      co_return std::unexpected(failure(
          UpstreamFailure::Stage::Other,
          {"Unsupported protocol", "the model API redirected to " + std::string(next->buffer()) + ", which kiv " +
                                       "doesn't follow: it leaves " + (route->target.tls ? "https" : "http")}));
    }
    // The redirect's own answer goes nowhere; its connection may serve the next request.
    if (co_await drain_redirect_body()) {
      finish_body();
    } else {
      connection_.reset();
    }
    // finish_body marked the transfer done; the next hop's answer is still to come.
    done_ = false;
    // As browsers and libcurl do: 303 becomes GET, and so does a POST after 301 or 302.
    if ((status == 303 && request_.method != "HEAD") ||
        ((status == 301 || status == 302) && request_.method == "POST")) {
      request_.method = "GET";
      send_body_ = false;
    }
    url = std::string(next->buffer());
  }

  UpstreamHead result;
  result.status = parser_->status();
  result.headers = std::move(headers_);
  // Body bytes that came with the head are handed over with it.
  boost::system::error_code error;
  parse_buffered(connection_->buffer, *parser_, error);
  if (error) {
    connection_.reset();
    co_return std::unexpected(
        failure(UpstreamFailure::Stage::Other, {"Failure when receiving data from the peer", error.message()}));
  }
  result.body_start.swap(out_);
  if (parser_->is_done()) {
    result.body_complete = true;
    finish_body();
  }
  co_return result;
}

// Reads until some body bytes are parsed or the body ends; a chunk with `true` marks the end, and
// any error breaks the connection off.
asio::awaitable<ChunkResult> UpstreamTransferImpl::read() {
  out_.clear();
  if (done_ || !parser_) co_return UpstreamChunk{{}, true};
  if (!connection_) {
    co_return std::unexpected(failure(UpstreamFailure::Stage::Other, {"the answer was already broken off"}));
  }
  boost::system::error_code error;
  parse_buffered(connection_->buffer, *parser_, error);
  while (!error && out_.empty() && !parser_->is_done()) error = co_await read_more();
  if (error) {
    connection_.reset();
    // These errors mean the peer closed the connection before the body was complete.
    const bool cut = error == http::error::partial_message || error == http::error::end_of_stream;
    co_return std::unexpected(
        failure(UpstreamFailure::Stage::Other,
                {"Failure when receiving data from the peer",
                 cut ? std::string("the model API's answer broke off before its end") : error.message()}));
  }
  if (parser_->is_done()) finish_body();
  if (out_.empty()) co_return UpstreamChunk{{}, true};
  co_return UpstreamChunk{out_, false};
}

UpstreamTransfer::UpstreamTransfer(std::unique_ptr<UpstreamTransferImpl> impl) : impl_(std::move(impl)) {}
UpstreamTransfer::~UpstreamTransfer() = default;
asio::awaitable<HeadResult> UpstreamTransfer::head() { return impl_->head(); }
asio::awaitable<ChunkResult> UpstreamTransfer::read() { return impl_->read(); }

// The TLS context is built only when the options carry TLS settings; otherwise route_for refuses
// https URLs.
Result<std::shared_ptr<UpstreamClient>> UpstreamClient::make(UpstreamOptions options) {
  std::shared_ptr<SSL_CTX> context;
  if (options.api.tls) context = KIV_TRY(pinned_tls_context(*options.api.tls));
  return std::make_shared<UpstreamClient>(std::make_shared<UpstreamClientImpl>(std::move(options), std::move(context)));
}

UpstreamClient::UpstreamClient(std::shared_ptr<UpstreamClientImpl> impl) : impl_(std::move(impl)) {}
// Idle connections close with the client, but transfers still hold the shared impl.
UpstreamClient::~UpstreamClient() { impl_->clear(); }

std::unique_ptr<UpstreamTransfer> UpstreamClient::start(UpstreamRequest request, asio::any_io_executor executor) {
  return std::make_unique<UpstreamTransfer>(
      std::make_unique<UpstreamTransferImpl>(impl_, std::move(request), std::move(executor)));
}

std::size_t UpstreamClient::active_transfers() const { return impl_->active().load(); }
std::size_t UpstreamClient::idle_connections() const { return impl_->idle_count(); }
void UpstreamClient::clear_idle() { impl_->clear(); }
