#include "proxy/server.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <memory_resource>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "config/proxy_port.h"
#include "http/client.h"
#include "http/read_header.h"
#include "http/short_read_socket.h"
#include "platform/error_text.h"
#include "platform/listener.h"
#include "platform/os.h"
#include "platform/socket_options.h"
#include "platform/startup.h"
#include "proxy/background_tasks.h"
#include "proxy/error_answer.h"
#include "proxy/exchange.h"
#include "proxy/forward.h"
#include "proxy/gate.h"
#include "proxy/local_key.h"
#include "proxy/prefetch.h"
#include "text.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kHeaderArenaBlock = 4 * 1024;
// How long a connection may take to send a request header, and how long it may
// sit idle between requests.
constexpr auto kHeaderTimeout = std::chrono::seconds(60);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// A body the gate refuses is read and dropped up to this size, so the answer
// isn't lost to a reset; a larger one ends the connection after the answer.
constexpr std::size_t kDrainLimit = 1024 * 1024;
// What a connection's read buffer may hold. The parsers take body bytes out as
// they come, so only framing that never ends (a chunk line without its CRLF,
// say) reaches this; the read then fails instead of growing without bound.
constexpr std::size_t kReadBufferLimit = 1024 * 1024;
// How long all connections may take to finish their answers once the proxy
// stops; then the rest are cut.
constexpr std::chrono::milliseconds kDrainTime = std::chrono::seconds(60);
constexpr int kBlockingThreads = 4;
constexpr std::size_t kIoThreads = 2;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One connection, as the server sees it for a graceful stop. Touched only on
// the connection's context.
struct SessionControl {
  asio::any_io_executor executor;
  ProxyStream* stream = nullptr;
  bool idle = false;  // waiting for the next request header
};

// The accept loop and the set of open connections. stop() closes the
// listener and the idle connections; busy ones finish their answer first.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::shared_ptr<ProxyState> state, tcp::acceptor acceptor, std::vector<asio::any_io_executor> io)
      : state_(std::move(state)),
        acceptor_(std::move(acceptor)),
        io_(std::move(io)),
        drained_(acceptor_.get_executor(), 1) {}

  const std::shared_ptr<ProxyState>& state() const { return state_; }
  bool stopping() const { return stopping_.load(); }
  asio::any_io_executor acceptor_executor() { return acceptor_.get_executor(); }

  asio::awaitable<void> accept_loop();
  void stop();
  // Whether every connection has ended within the limit.
  asio::awaitable<bool> drained_within(std::chrono::steady_clock::duration limit);
  // Closes every connection still open, in the middle of its answer or not.
  void cut_connections();
  // Completes once the listener is closed and the accept loop has ended: no
  // accepted socket is left in a handler queue when the contexts go away.
  asio::awaitable<void> listener_closed() { (void)co_await accept_ended_.async_receive(use_tuple); }
  void accept_ended() { (void)accept_ended_.try_send(boost::system::error_code{}); }

  // The accept loop ended with an exception: serving ends with that error.
  void fail(std::string reason) {
    {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::move(reason);
    }
    state_->stop_signal.notify();
  }
  std::optional<std::string> failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

  // Registers a connection; none once the server is stopping.
  std::optional<std::uint64_t> enter(std::shared_ptr<SessionControl> control) {
    std::lock_guard lock(mutex_);
    if (stopping_) return std::nullopt;
    const std::uint64_t id = next_id_++;
    sessions_.emplace(id, std::move(control));
    return id;
  }
  void leave(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    sessions_.erase(id);
    if (stopping_ && sessions_.empty()) (void)drained_.try_send(boost::system::error_code{});
  }

 private:
  std::shared_ptr<ProxyState> state_;
  tcp::acceptor acceptor_;                 // on its own strand
  std::vector<asio::any_io_executor> io_;  // the contexts connections are dealt to
  asio::experimental::concurrent_channel<void(boost::system::error_code)> drained_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> accept_ended_{acceptor_.get_executor(), 1};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::shared_ptr<SessionControl>> sessions_;
  std::optional<std::string> failure_;
  bool drained_seen_ = false;  // the drained_ permit was taken
};

// A system error's own text (UTF-8, one line), as every message has it;
// another exception's what().
std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    return system_error_text(error.code());
  } catch (const std::system_error& error) {
    return system_error_text(error.code());
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an internal error";
  }
}

// What the gate reads of a header, in one pass over its fields: the first
// value of each name it checks, the Host lines and every Transfer-Encoding value.
GateRequest gate_request_of(const RequestHeader& header) {
  GateRequest request;
  request.method = std::string_view(header.method_string().data(), header.method_string().size());
  request.target = std::string_view(header.target().data(), header.target().size());
  request.host_lines = 0;
  request.version = header.version();
  const auto first = [](std::optional<std::string_view>& slot, const auto& field) {
    if (!slot) slot = std::string_view(field.value().data(), field.value().size());
  };
  for (const auto& field : header) {
    switch (field.name()) {
      case http::field::host:
        first(request.host, field);
        ++request.host_lines;
        break;
      case http::field::origin:
        first(request.origin, field);
        break;
      case http::field::authorization:
        first(request.authorization, field);
        break;
      case http::field::transfer_encoding:
        request.transfer_encodings.emplace_back(field.value().data(), field.value().size());
        break;
      case http::field::unknown:
        if (ascii_iequals(field.name_string(), "x-api-key")) first(request.x_api_key, field);
        break;
      default:
        break;
    }
  }
  return request;
}

bool no_body_allowed(std::uint16_t status) { return status < 200 || status == 204 || status == 304; }

asio::awaitable<bool> write_answer(ProxyStream& stream, const ProxyAnswer& answer, bool keep_alive, unsigned version,
                                   bool head_request = false) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
  for (const auto& [name, value] : answer.headers) response.set(name, value);
  response.keep_alive(keep_alive);
  if (head_request) {
    // The length the answer would have, and no body.
    response.content_length(answer.body.size());
  } else {
    response.body() = answer.body;
    if (!no_body_allowed(answer.status)) response.prepare_payload();
  }
  stream.expires_after(kWriteTimeout);
  auto [error, written] = co_await http::async_write(stream, response, use_tuple);
  stream.expires_never();
  co_return !error && keep_alive;
}

// Reads and drops the body of a request that the gate answered itself.
// False when the body could not be read whole within the limit.
asio::awaitable<bool> drain_body(ProxyStream& stream, http_client::ShortReadSocket& reads, beast::flat_buffer& buffer,
                                 RequestHeadParser& head) {
  if (head.is_done()) co_return true;
  http::request_parser<http::buffer_body, RequestAllocator> parser{std::move(head)};
  std::array<char, 16 * 1024> scratch;
  std::size_t total = 0;
  ReadStallTimer deadline(stream, kHeaderTimeout);  // told of no progress: a limit for the whole drain
  while (!parser.is_done()) {
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    auto [error, n] = co_await http::async_read(reads, buffer, parser, use_tuple);
    if (error && error != http::error::need_buffer) break;
    total += scratch.size() - parser.get().body().size;
    if (total > kDrainLimit) break;
  }
  co_return parser.is_done();
}

// A connection that opens with the HTTP/2 preface is closed without an answer.
bool opens_with_http2_preface(const beast::flat_buffer& buffer) {
  constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n";
  const auto data = buffer.cdata();
  const std::string_view received(static_cast<const char*>(data.data()), data.size());
  return received.starts_with(kPreface) || (!received.empty() && kPreface.starts_with(received));
}

// An HTTP/2 connection preface ("PRI * HTTP/2.0") or any request line past
// HTTP/1.x: this proxy speaks HTTP/1 only.
bool is_not_http1(const RequestHeader& header) { return header.version() >= 20; }

// The gate's decision on a request; a forwarded one has its target set to
// exactly the one the gate dispatched by.
GateDecision decide(ProxyState& state, RequestHeadParser& parser) {
  GateDecision decision = handle_proxy_request(state, gate_request_of(parser.get()));
  if (decision.kind == GateDecision::Kind::Forward && decision.target != parser.get().target()) {
    parser.get().target(std::string(decision.target));
  }
  return decision;
}

// A request the gate answered itself.
asio::awaitable<bool> answer_locally(ProxyStream& stream, http_client::ShortReadSocket& reads,
                                     beast::flat_buffer& buffer, RequestHeadParser& parser,
                                     const GateDecision& decision) {
  const auto& header = parser.get();
  const bool keep_alive = header.keep_alive();
  const unsigned version = header.version();
  // Read before the drain: it moves the parser, and with it the header's storage.
  const bool head_request = header.method() == http::verb::head;
  if (decision.close) {
    (void)co_await write_answer(stream, decision.answer, false, version, head_request);
    co_await linger_close(stream, reads, kDrainLimit);
    co_return false;
  }
  const bool drained = co_await drain_body(stream, reads, buffer, parser);
  const bool more = co_await write_answer(stream, decision.answer, keep_alive && drained, version, head_request);
  if (!drained) co_await linger_close(stream, reads, kDrainLimit);
  co_return more;
}

// The connection's header deadline: one timer, armed when a header wait begins
// and the timer isn't already running. The end of a wait only moves the due
// time, and a timer that fires early sets itself for the due time, so a busy
// connection touches its timer about once a time-out, not once a request.
// Lives on the connection's context.
class HeaderDeadline {
 public:
  HeaderDeadline(const asio::any_io_executor& executor, tcp::socket& socket)
      : state_(std::make_shared<State>(executor, socket)) {}
  HeaderDeadline(const HeaderDeadline&) = delete;
  HeaderDeadline& operator=(const HeaderDeadline&) = delete;
  // The socket goes with the connection: a wake-up still queued leaves it alone.
  ~HeaderDeadline() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }

  void start() {
    state_->expired = false;
    state_->due = std::chrono::steady_clock::now() + kHeaderTimeout;
    if (!state_->running) arm(state_);
  }
  void stop() { state_->due = std::chrono::steady_clock::time_point::max(); }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    State(const asio::any_io_executor& executor, tcp::socket& s) : timer(executor), socket(&s) {}
    asio::steady_timer timer;
    tcp::socket* socket;
    std::chrono::steady_clock::time_point due = std::chrono::steady_clock::time_point::max();
    bool running = false;
    bool expired = false;
  };

  static void arm(const std::shared_ptr<State>& state) {
    state->running = true;
    state->timer.expires_at(state->due);
    state->timer.async_wait([state](boost::system::error_code error) {
      state->running = false;
      if (error || state->socket == nullptr) return;
      if (state->due == std::chrono::steady_clock::time_point::max()) return;  // no header wait now
      if (std::chrono::steady_clock::now() < state->due) {
        arm(state);
        return;
      }
      state->expired = true;
      boost::system::error_code ignored;
      state->socket->cancel(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

// The answer to a request whose header could not be read, or none when the
// connection ended or was cut short and nothing can be answered.
std::optional<ProxyAnswer> header_failure_answer(boost::system::error_code error, const HeaderDeadline& deadline,
                                                 bool received_bytes) {
  if (deadline.expired()) {
    if (!received_bytes) return std::nullopt;  // an idle keep-alive connection just closes
    return json_error_response(408, "api_error", "kiv's proxy waited too long for the request's header.");
  }
  const bool parse_error = error.category() == http::make_error_code(http::error::end_of_stream).category();
  if (!parse_error || error == http::error::end_of_stream || error == http::error::partial_message) {
    return std::nullopt;
  }
  if (error == http::error::header_limit) {
    return json_error_response(431, "request_too_large", "The request's header is larger than 64 KB.");
  }
  return json_error_response(400, "api_error", "kiv's proxy couldn't read this request.");
}

asio::awaitable<void> serve_connection(Server& server, SessionControl& control, ProxyStream& stream) {
  // Gone before the socket (the session closes it once this returns).
  const HarnessWatch::Opened watch(server.state()->harness_watches, stream.socket());
  beast::flat_buffer buffer(kReadBufferLimit);
  HeaderDeadline deadline(control.executor, stream.socket());
  http_client::ShortReadSocket reads(stream.socket());
  // The arena for each request's header fields: a usual header fits the
  // first block, a larger one takes more from the heap until the next request.
  std::array<std::byte, kHeaderArenaBlock> arena_block;
  std::pmr::monotonic_buffer_resource arena(arena_block.data(), arena_block.size());
  for (;;) {
    // The previous request's parsers are gone: what they took can be reused.
    arena.release();
    RequestHeadParser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(RequestAllocator(&arena)));
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    control.idle = true;
    if (server.stopping()) co_return;
    deadline.start();
    // From the socket itself: the header wait has its own deadline, and a
    // read of one buffer is one recv, not the stream's recvmsg. Between
    // requests the wait for the next one starts without an empty recv.
    if (buffer.size() == 0) reads.expect_message_start();
    const boost::system::error_code error = co_await http_client::read_header(reads, buffer, parser);
    deadline.stop();
    control.idle = false;
    if (error) {
      if (opens_with_http2_preface(buffer)) co_return;
      const bool received = parser.got_some() || buffer.size() > 0;
      if (auto answer = header_failure_answer(error, deadline, received)) {
        (void)co_await write_answer(stream, *answer, false, 11);
        co_await linger_close(stream, reads, kDrainLimit);
      }
      co_return;
    }
    if (is_not_http1(parser.get())) co_return;
    const GateDecision decision = decide(*server.state(), parser);
    if (decision.kind == GateDecision::Kind::Forward) {
      if (!co_await forward_request(*server.state(), ProxyExchange{stream, reads, buffer, parser, *watch})) co_return;
    } else if (!co_await answer_locally(stream, reads, buffer, parser, decision)) {
      co_return;
    }
  }
}

asio::awaitable<void> run_session(std::shared_ptr<Server> server, tcp::socket socket) {
  auto control = std::make_shared<SessionControl>();
  control->executor = socket.get_executor();
  const auto id = server->enter(control);
  if (!id) co_return;
  ProxyStream stream(std::move(socket));
  control->stream = &stream;
  try {
    co_await serve_connection(*server, *control, stream);
  } catch (...) {
    // A handler that throws ends its own connection only; the server still
    // learns that the connection is gone, so a stop never waits for it.
  }
  control->stream = nullptr;
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
  server->leave(*id);
}

asio::awaitable<void> Server::accept_loop() {
  auto self = shared_from_this();
  asio::steady_timer backoff(acceptor_.get_executor());
  std::size_t next = 0;
  while (!stopping_) {
    // Dealt in turn: the connection lives on this context from now on.
    const asio::any_io_executor& io = io_[next];
    next = (next + 1) % io_.size();
    auto [error, socket] = co_await acceptor_.async_accept(io, use_tuple);
    if (stopping_ || error == asio::error::operation_aborted) break;
    if (error) {
      // Out of descriptors and the like: wait a moment instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(50));
      (void)co_await backoff.async_wait(use_tuple);
      continue;
    }
    set_socket_close_on_exec(socket.native_handle());
    // Once for the connection's life. Non-blocking, so that a write that can
    // finish at once is done in place instead of through the event loop.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, run_session(self, std::move(socket)), asio::detached);
  }
}

void Server::stop() {
  std::vector<std::shared_ptr<SessionControl>> open;
  {
    std::lock_guard lock(mutex_);
    if (stopping_.exchange(true)) return;
    for (const auto& [id, control] : sessions_) open.push_back(control);
    if (sessions_.empty()) (void)drained_.try_send(boost::system::error_code{});
  }
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
  for (const auto& control : open) {
    asio::post(control->executor, [control] {
      boost::system::error_code ignored;
      if (control->idle && control->stream) beast::get_lowest_layer(*control->stream).socket().cancel(ignored);
    });
  }
}

asio::awaitable<bool> Server::drained_within(std::chrono::steady_clock::duration limit) {
  {
    std::lock_guard lock(mutex_);
    if (drained_seen_) co_return true;
  }
  asio::steady_timer timer(acceptor_.get_executor(), limit);
  timer.async_wait([this](boost::system::error_code error) {
    if (!error) drained_.cancel();
  });
  auto [error] = co_await drained_.async_receive(use_tuple);
  timer.cancel();
  std::lock_guard lock(mutex_);
  if (!error) drained_seen_ = true;
  co_return drained_seen_;
}

void Server::cut_connections() {
  std::vector<std::shared_ptr<SessionControl>> open;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, control] : sessions_) open.push_back(control);
  }
  for (const auto& control : open) {
    asio::post(control->executor, [control] {
      boost::system::error_code ignored;
      if (control->stream) beast::get_lowest_layer(*control->stream).socket().close(ignored);
    });
  }
}

// The listener on 127.0.0.1:port; none when the port is taken.
Result<std::optional<tcp::acceptor>> open_listener(const asio::any_io_executor& executor, std::uint16_t port) {
  const auto fail = [port](const boost::system::error_code& error) {
    return AppError::failed("couldn't listen on 127.0.0.1:" + std::to_string(port) + ": " + system_error_text(error));
  };
  tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  if (acceptor.open(tcp::v4(), error); error) return fail(error);
  set_socket_close_on_exec(acceptor.native_handle());
  // Lets a new proxy bind while connections of an old one linger in TIME_WAIT;
  // a port that another socket listens on still refuses the bind.
  allow_listener_rebind(acceptor.native_handle());
  if (acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), error); error) {
    if (error == asio::error::address_in_use) return std::optional<tcp::acceptor>{};
    return fail(error);
  }
  if (acceptor.listen(128, error); error) {
    if (error == asio::error::address_in_use) return std::optional<tcp::acceptor>{};
    return fail(error);
  }
  if (acceptor.non_blocking(true, error); error) return fail(error);
  return std::optional<tcp::acceptor>{std::move(acceptor)};
}

}  // namespace

namespace {

// Closes the client's pool for the context this runs on, on its own thread.
asio::awaitable<void> close_pool_here(std::shared_ptr<HttpClient> client) {
  client->close_context(co_await asio::this_coro::executor);
}

}  // namespace

boost::asio::awaitable<void> sweep_harness_watches(std::shared_ptr<ProxyState> state, std::shared_ptr<TaskStop> stop) {
  // (No co_await in a loop's condition, nor a co_return in a loop that never
  // ends otherwise: GCC 12 miscompiles both.)
  bool going = true;
  while (going) {
    going = co_await stop->sleep(kHarnessSweepInterval);
    if (going) state->harness_watches.sweep();
  }
}

boost::asio::awaitable<Result<ProxyOutcome>> run_proxy(ProxyRuntime runtime, AppEnv env, Config config,
                                                       Secret local_key, std::string fingerprint) {
  auto client = model_api_client(config);
  if (!client) co_return client.error();
  // The TLS context (and its roots) is built here, before anything is bound.
  HttpClientOptions options;
  options.tls = client->tls;
  options.connect_timeout = client->connect_timeout;
  options.proxies = HttpProxies::from_environment();
  auto made = HttpClient::make(std::move(options));
  if (!made) co_return made.error();
  std::shared_ptr<HttpClient> upstream = std::move(*made);
  const std::uint16_t port = proxy_port(env);
  auto listener = open_listener(asio::make_strand(runtime.executor), port);
  if (!listener) co_return listener.error();
  if (!*listener) co_return ProxyOutcome{};
  tcp::acceptor acceptor = std::move(**listener);
  const std::uint16_t bound_port = acceptor.local_endpoint().port();

  auto state = std::make_shared<ProxyState>(std::move(env), std::move(config.api_url), std::move(local_key),
                                            std::move(fingerprint), std::move(*client), bound_port, runtime.executor,
                                            runtime.blocking);
  std::chrono::milliseconds drain_time = kDrainTime;
#if !KIV_RELEASE_BUILD
  // Tests shorten the body time-out and the drain; a release build has no such switches.
  if (auto timeout = env_var(state->app_env, "KIV_TEST_BODY_TIMEOUT_MS")) {
    state->body_read_timeout = std::chrono::milliseconds(std::strtoull(std::string(*timeout).c_str(), nullptr, 10));
  }
  if (auto drain = env_var(state->app_env, "KIV_TEST_DRAIN_MS")) {
    drain_time = std::chrono::milliseconds(std::strtoull(std::string(*drain).c_str(), nullptr, 10));
  }
#endif
  if (runtime.stop_signals) {
    runtime.stop_signals->async_wait([state](boost::system::error_code error, int) {
      if (!error) state->stop_signal.notify();
    });
  }
  state->upstream = std::move(upstream);
  // The harness watches are swept until the connections are drained.
  BackgroundTasks sweeping(runtime.executor);
  sweeping.start(sweep_harness_watches(state, sweeping.task_stop()));
  BackgroundTasks tasks(runtime.executor);
  if (state->app_env.prefetch) {
    tasks.start(prefetch_next_credential_task(clone_app_env(state->app_env), runtime.blocking, tasks.task_stop()));
  }
  const UpdateWatchTimes watch_times = update_watch_times(state->app_env);
  tasks.start(watch_for_update(state, std::move(runtime.update_check), watch_times, tasks.task_stop()));

  std::vector<asio::any_io_executor> io = runtime.io;
  if (io.empty()) io.push_back(runtime.executor);
  auto server = std::make_shared<Server>(state, std::move(acceptor), io);
  asio::co_spawn(server->acceptor_executor(), server->accept_loop(), [server](std::exception_ptr failure) {
    if (failure) server->fail(exception_text(failure));
    server->accept_ended();
  });
  co_await shutdown_signal(state);

  // The stop, in this order, so that every socket, timer and frame goes on
  // its own context's thread before the runtime does: the listener closes and
  // the background tasks are told to stop; once the port is free, an updated
  // executable starts in this one's place (it needn't wait for the rest:
  // token.lock keeps the two processes' fetches apart); the connections
  // finish their answers (or are cut); the background tasks and a credential
  // fetch still running end (a blocking job of theirs that is running is
  // waited for, never cut); then each context drops its pooled upstream
  // connections and keeps none that a transfer still running gives back.
  server->stop();
  tasks.stop();
  co_await server->listener_closed();
  const bool update = !server->failure() && state->stopping.load();
  if (update && runtime.hand_over) runtime.hand_over(state->app_env);
  if (!co_await server->drained_within(drain_time)) {
    server->cut_connections();
    (void)co_await server->drained_within(std::chrono::seconds(1));
  }
  if (runtime.stop_signals) {
    boost::system::error_code ignored;
    runtime.stop_signals->cancel(ignored);
  }
  sweeping.stop();
  co_await sweeping.ended();
  co_await tasks.ended();
  co_await state->credential_fetches.ended();
  for (const asio::any_io_executor& executor : io) {
    co_await asio::co_spawn(executor, close_pool_here(state->upstream), asio::use_awaitable);
  }
  if (auto failure = server->failure()) co_return AppError::failed("the proxy stopped: " + *failure);
  if (update) co_return ProxyOutcome{clone_app_env(state->app_env)};
  co_return ProxyOutcome{};
}

Result<ProxyOutcome> serve_proxy(AppEnv env, Config config, Secret key, std::string fingerprint,
                                 UpdateCheck update_check, HandOver hand_over, bool stop_on_signals) {
  try {
    // Each context is run by one thread only (the hint spares it waking others).
    // Made first, so they go last.
    std::array<std::optional<asio::io_context>, kIoThreads> contexts;
    for (auto& context : contexts) context.emplace(1);
    std::vector<asio::any_io_executor> io;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    for (auto& context : contexts) {
      io.push_back(context->get_executor());
      work.push_back(asio::make_work_guard(*context));
    }
    std::optional<asio::thread_pool> pool(std::in_place, kBlockingThreads);
    // A service manager's stop (SIGTERM) and Ctrl-C stop the proxy gracefully.
    // Windows gets no console handler: an interrupt there ends it at once.
    std::optional<asio::signal_set> signals;
    if (kHasStopSignals && stop_on_signals) signals.emplace(*contexts[0], SIGTERM, SIGINT);
    std::optional<Result<ProxyOutcome>> outcome;
    asio::co_spawn(*contexts[0],
                   run_proxy({io[0], pool->get_executor(), io, std::move(update_check), signals ? &*signals : nullptr,
                              std::move(hand_over)},
                             std::move(env), std::move(config), std::move(key), std::move(fingerprint)),
                   [&](std::exception_ptr failure, Result<ProxyOutcome> result) {
                     if (failure) {
                       outcome = AppError::failed("the proxy stopped: an internal error");
                     } else {
                       outcome = std::move(result);
                     }
                     for (auto& context : contexts) context->stop();
                   });
    std::vector<std::thread> threads;
    try {
      for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });
    } catch (...) {
      // A thread that did start must not be left joinable.
      for (auto& context : contexts) context->stop();
      for (std::thread& thread : threads) thread.join();
      throw;
    }
    for (std::thread& thread : threads) thread.join();
    if (!outcome) outcome = AppError::failed("the proxy stopped: an internal error");
    // Then the runtime, from the outside in: the blocking jobs end (the
    // background tasks' have; a connection's that outlived the drain leaves
    // its completion queued on a stopped context), the signal set goes, and
    // the contexts drop what is still queued on them, the second one first:
    // what the first one still holds (such a connection, the shared state)
    // holds nothing of the second.
    pool->stop();
    pool->join();
    pool.reset();
    signals.reset();
    work.clear();
    io.clear();
    for (auto context = contexts.rbegin(); context != contexts.rend(); ++context) context->reset();
    return std::move(*outcome);
  } catch (const std::exception&) {
    return AppError::failed("couldn't start the proxy: " + exception_text(std::current_exception()));
  }
}

Result<> run_proxy_command(AppEnv env, UpdateCheck update_check, StartUpdated start_updated) {
  // Every connection is a descriptor: the common soft limit of 1024 is far
  // too few for a proxy that serves all day. Windows has no such limit for
  // sockets, and the call does nothing there.
  raise_open_file_limit();
  std::optional<Config> config = KIV_TRY(load_config(env.config_dir));
  if (!config) return AppError::not_paired();
  Secret key = KIV_TRY(local_proxy_key(env));
  std::string fingerprint = proxy_fingerprint(*config, release_trust());
  // Set on an io thread, read once serving has ended and the threads are joined.
  std::optional<Result<>> handed_over;
  HandOver hand_over = [&](const AppEnv& updated) {
    if (start_updated) handed_over = start_updated(updated);
  };
  Result<ProxyOutcome> served = serve_proxy(std::move(env), std::move(*config), std::move(key), std::move(fingerprint),
                                            std::move(update_check), std::move(hand_over), /*stop_on_signals=*/true);
  if (!served) return served.error();
  if (handed_over) return std::move(*handed_over);
  return {};
}
