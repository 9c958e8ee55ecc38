// Test fixture for the forwarding: forward_request on a listener of its own,
// with a model API stand-in, a harness client that records what it gets, and
// the harness watches swept as the proxy sweeps them.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "proxy/forward.h"

// Asio's future adapter trips GCC's maybe-uninitialized check under -O1.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/use_future.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "proto/credential.h"
#include "relay/fake_relay.h"
#include "relay/issuance.h"
#include "relay/relay_fixture.h"
#include "testing/endless_answer.h"
#include "testing/http_server.h"
#include "testing/memory.h"
#include "testing/temp_dir.h"
#include "text.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using kivtest::answer_head;
using kivtest::fixed_answer;
using kivtest::HttpRequest;
using kivtest::HttpServer;
using kivtest::Script;

namespace {

constexpr std::uint64_t kNow = 1'750'000'000;  // the run context's fixed_now

// A token of the given plan whose period is `periods_from_now` away from kNow.
std::string token_at(CredentialPlan plan, int periods_from_now) {
  Credential credential;
  credential.plan = plan;
  credential.day = period_number_at(kNow, plan, 0) + static_cast<std::uint32_t>(periods_from_now);
  credential.signature.assign(kTokenSignatureSize, 7);
  return encode_credential_token(credential);
}

// What the harness got back, as its client saw it.
// How the harness's request ended.
enum class Ending { Complete, StoppedByReader, Broken };

struct HarnessAnswer {
  long status = 0;
  std::vector<HttpField> headers;
  std::string body;
  std::vector<std::chrono::steady_clock::time_point> chunk_times;
  Ending ending = Ending::Complete;

  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& h : headers) {
      if (strcasecmp(h.name.c_str(), std::string(name).c_str()) == 0) out.push_back(h.value);
    }
    return out;
  }
};

struct HarnessRequest {
  std::string method = "POST";
  std::string path = "/v1/messages";
  std::vector<std::string> headers;
  std::string body = "{}";
  // Called with the body received so far; false hangs up.
  std::function<bool(const std::string&)> on_chunk;
};

// The proxy's forwarding on a listener of its own: a session loop that hands
// every request straight to forward_request, as the proxy's server does after
// the gate.
class ForwardTest : public ::testing::Test {
 protected:
  ForwardTest() : work_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~ForwardTest() override {
    if (acceptor_) {
      std::promise<void> closed;
      asio::post(acceptor_->get_executor(), [&] {
        acceptor_->close();
        closed.set_value();
      });
      closed.get_future().wait();
    }
    set_state(nullptr);
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    pool_.join();
  }

  void start(HttpServer::Handler answer, std::string base_suffix = "") {
    api_ = std::make_unique<HttpServer>(std::move(answer));
    serve_for(api_->url(base_suffix));
  }

  // The forwarding towards the model API at `base_url`.
  void serve_for(const std::string& base_url) {
    AppEnv env;
    env.fixed_now = kNow;
    env.config_dir = dir_.path();  // no config.json: a credential job meets NotPaired
    env.secrets_path = dir_ / "secrets.json";
    env.keystore = Keystore::file(env.secrets_path);
    env.prefetch = false;
    if (!acceptor_) {
      acceptor_.emplace(asio::make_strand(ioc_), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port_ = acceptor_->local_endpoint().port();
      asio::co_spawn(acceptor_->get_executor(), accept_loop(), asio::detached);
    }
    auto state = std::make_shared<ProxyState>(std::move(env), base_url, Secret("kiv-local-test"), std::string(64, 'f'),
                                              ModelApiClient{}, port_, ioc_.get_executor(), pool_.get_executor());
    HttpClientOptions options;
    options.tls = state->api_client.tls;
    options.connect_timeout = state->api_client.connect_timeout;
    state->upstream = HttpClient::make(std::move(options)).value();
    asio::co_spawn(asio::make_strand(ioc_), sweep_while_alive(state), asio::detached);
    set_state(std::move(state));
  }

  // The same model API for the computer that `env` describes: its key store,
  // configuration, relay and clock.
  void serve_as(const AppEnv& env) {
    const std::shared_ptr<ProxyState> old = current_state();
    auto state = std::make_shared<ProxyState>(clone_app_env(env), old->api_base_url, Secret("kiv-local-test"),
                                              std::string(64, 'f'), ModelApiClient{}, port_, ioc_.get_executor(),
                                              pool_.get_executor());
    state->upstream = old->upstream;
    asio::co_spawn(asio::make_strand(ioc_), sweep_while_alive(state), asio::detached);
    set_state(std::move(state));
  }

  // The harness watches of a state, swept as the proxy sweeps them, until the state goes.
  static asio::awaitable<void> sweep_while_alive(std::weak_ptr<ProxyState> weak) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    bool alive = true;
    while (alive) {
      timer.expires_after(kHarnessSweepInterval);
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      const std::shared_ptr<ProxyState> state = weak.lock();
      alive = state != nullptr;
      if (state) state->harness_watches.sweep();
    }
  }

  // The state new connections are served with; a test may swap it between requests.
  void set_state(std::shared_ptr<ProxyState> state) {
    std::lock_guard lock(state_mutex_);
    state_ = std::move(state);
  }
  std::shared_ptr<ProxyState> current_state() {
    std::lock_guard lock(state_mutex_);
    return state_;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor_->async_accept(asio::make_strand(ioc_), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto executor = socket.get_executor();
      asio::co_spawn(executor, session(current_state(), std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> session(std::shared_ptr<ProxyState> state, tcp::socket socket) {
    socket.non_blocking(true);  // as the proxy's connections are
    boost::beast::tcp_stream stream(std::move(socket));
    http_client::ShortReadSocket reads(stream.socket());
    const HarnessWatch::Opened watch(state->harness_watches, stream.socket());
    boost::beast::flat_buffer buffer;
    for (;;) {
      RequestHeadParser parser;
      parser.body_limit(boost::none);
      if (buffer.size() == 0) reads.expect_message_start();
      auto [ec, n] = co_await http::async_read_header(reads, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (!co_await forward_request(*state, ProxyExchange{stream, reads, buffer, parser, *watch})) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // A chunked request, framed here (the client sends a Content-Length): written
  // on a plain socket while the answer is read, as a harness streaming its body.
  HarnessAnswer send_chunked(const HarnessRequest& request) {
    HarnessAnswer answer;
    asio::io_context io(1);
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    std::string bytes = request.method + " " + request.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& line : request.headers) bytes += line + "\r\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", request.body.size());
    bytes += "\r\n" + std::string(size) + request.body + "\r\n0\r\n\r\n";
    std::thread writer([&] {
      boost::system::error_code ignored;
      asio::write(socket, asio::buffer(bytes), ignored);
    });
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    boost::system::error_code error;
    http::read(socket, buffer, response, error);
    writer.join();
    if (error) answer.ending = Ending::Broken;
    answer.status = response.result_int();
    for (const auto& field : response) {
      answer.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    answer.body = response.body();
    return answer;
  }

  // The harness's side: one request to the proxy on a client of its own, the
  // answer's pieces recorded as they come.
  HarnessAnswer send(const HarnessRequest& request) {
    for (const auto& line : request.headers) {
      if (ascii_lower(line) == "transfer-encoding: chunked") return send_chunked(request);
    }
    HarnessAnswer answer;
    HttpClientOptions options;
    options.follow_redirects = false;
    std::shared_ptr<HttpClient> client = HttpClient::make(options).value();
    ClientRequest outgoing{request.method,
                           "http://127.0.0.1:" + std::to_string(port_) + request.path,
                           {},
                           request.method == "GET" ? nullptr : std::make_shared<const std::string>(request.body)};
    for (const auto& line : request.headers) {
      const auto colon = line.find(':');
      std::string_view value = std::string_view(line).substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      outgoing.headers.push_back({line.substr(0, colon), std::string(value)});
    }
    const auto take = [&](std::string_view data) {
      if (data.empty()) return true;
      answer.body.append(data);
      answer.chunk_times.push_back(std::chrono::steady_clock::now());
      return !request.on_chunk || request.on_chunk(answer.body);
    };
    // Named, and alive until the end: GCC 12 destroys the captures of a
    // coroutine lambda written as a temporary.
    auto run = [&]() -> asio::awaitable<void> {
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      std::unique_ptr<HttpTransfer> transfer = client->start(std::move(outgoing), executor);
      HeadResult head = co_await transfer->head();
      if (!head) {
        answer.ending = Ending::Broken;
        co_return;
      }
      answer.status = head->status;
      answer.headers = head->headers;
      if (!take(head->body_start)) {
        answer.ending = Ending::StoppedByReader;
        co_return;
      }
      bool end = head->body_complete;
      while (!end) {
        ChunkResult chunk = co_await transfer->read();
        if (!chunk) {
          answer.ending = Ending::Broken;
          co_return;
        }
        end = chunk->end;
        if (!take(chunk->data)) {
          answer.ending = Ending::StoppedByReader;
          co_return;
        }
      }
    };
    asio::io_context io(1);
    asio::co_spawn(io, run(), asio::detached);
    io.run();
    // The pool's idle connections belong to this io_context: closed before it goes.
    client->clear_idle();
    return answer;
  }

  bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 300; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  }
  // Whether the credential job ran and met NotPaired (it stops the proxy)
  // within `limit`: long where it must have, short where it mustn't.
  bool stop_was_notified(std::chrono::milliseconds limit) {
    auto waited = asio::co_spawn(
        ioc_, [state = state_]() -> asio::awaitable<void> { co_await state->stop_signal.wait(); }, asio::use_future);
    return waited.wait_for(limit) == std::future_status::ready;
  }
  std::uint64_t in_flight() const { return state_->in_flight->load(); }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_{2};
  std::vector<std::thread> threads_;
  kivtest::TempDir dir_{"kiv-forward"};
  std::unique_ptr<HttpServer> api_;
  std::optional<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::mutex state_mutex_;
  std::shared_ptr<ProxyState> state_;
};

}  // namespace
