#include "proxy/forward.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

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
    set_state(std::move(state));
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
    boost::beast::tcp_stream stream(std::move(socket));
    http_client::ShortReadSocket reads(stream.socket());
    boost::beast::flat_buffer buffer;
    for (;;) {
      RequestHeadParser parser;
      parser.body_limit(boost::none);
      if (buffer.size() == 0) reads.expect_message_start();
      auto [ec, n] = co_await http::async_read_header(reads, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (!co_await forward_request(*state, ProxyExchange{stream, reads, buffer, parser})) break;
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

TEST_F(ForwardTest, HeadersAndBodyInBothDirections) {
  const std::string gzip_body("\x1f\x8b\x08\x00\x01\x02\x00\xff\x10\x00", 10);
  start([&](const HttpRequest&) {
    return fixed_answer(200,
                        {"Set-Cookie: a=1", "Set-Cookie: b=2", "Content-Encoding: gzip", "Connection: keep-alive",
                         "Keep-Alive: timeout=5", "X-Kiv-Proxy: 0", "X-Model: m1"},
                        gzip_body);
  });
  state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
  HarnessRequest request;
  request.path = "/v1/messages?beta=true";
  request.body = std::string("{\"a\":\"\xc3\xa9\"}\0x", 12);
  request.headers = {"Authorization: Bearer kiv-local-test",
                     "X-Api-Key: kiv-local-test",
                     "Cookie: c=1",
                     "Proxy-Authorization: Basic eA==",
                     "TE: trailers",
                     "Upgrade: websocket",
                     "Keep-Alive: timeout=1",
                     "Connection: keep-alive",
                     "User-Agent: claude-cli/2.0",
                     "Accept-Encoding: gzip",
                     "X-Rep: 1",
                     "X-Rep: 2",
                     "Anthropic-Version: 2023-06-01"};
  HarnessAnswer answer = send(request);
  ASSERT_EQ(answer.ending, Ending::Complete);

  ASSERT_EQ(api_->requests().size(), 1u);
  const HttpRequest sent = api_->requests().front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/messages?beta=true");
  EXPECT_EQ(sent.body, request.body);
  EXPECT_EQ(sent.values("authorization"), (std::vector<std::string>{"Bearer " + token_at(CredentialPlan::Chat, 0)}));
  EXPECT_EQ(sent.values("host"), (std::vector<std::string>{"127.0.0.1:" + std::to_string(api_->port())}));
  EXPECT_EQ(sent.values("content-length"), (std::vector<std::string>{std::to_string(request.body.size())}));
  for (const char* dropped :
       {"x-api-key", "cookie", "proxy-authorization", "te", "upgrade", "keep-alive", "transfer-encoding"}) {
    SCOPED_TRACE(dropped);
    EXPECT_TRUE(sent.values(dropped).empty());
  }
  EXPECT_EQ(sent.values("user-agent"), (std::vector<std::string>{"claude-cli/2.0"}));
  EXPECT_EQ(sent.values("accept-encoding"), (std::vector<std::string>{"gzip"}));
  EXPECT_EQ(sent.values("x-rep"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(sent.values("anthropic-version"), (std::vector<std::string>{"2023-06-01"}));

  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, gzip_body);
  EXPECT_EQ(answer.values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(answer.values("content-encoding"), (std::vector<std::string>{"gzip"}));
  EXPECT_EQ(answer.values("x-kiv-proxy"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(answer.values("x-model"), (std::vector<std::string>{"m1"}));
  EXPECT_TRUE(answer.values("content-length").empty());
  EXPECT_TRUE(answer.values("keep-alive").empty());
  EXPECT_EQ(answer.values("transfer-encoding"), (std::vector<std::string>{"chunked"}));  // ours, not theirs
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
}

TEST_F(ForwardTest, TargetIsBaseAddressAndPathJoined) {
  start([](const HttpRequest&) { return fixed_answer(204, {}, ""); }, "/");
  state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
  HarnessRequest request;
  request.method = "GET";
  request.path = "/v1/models?limit=2";
  HarnessAnswer answer = send(request);
  EXPECT_EQ(answer.status, 204);
  EXPECT_EQ(api_->requests().at(0).target, "//v1/models?limit=2");
}

TEST_F(ForwardTest, BodyLimit) {
  start([](const HttpRequest&) { return fixed_answer(200, {}, "ok"); });
  state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;
    bool forwarded;
  };
  const Case cases[] = {
      {"exactly the limit", kRequestBodyLimit, false, true},
      {"one byte over", kRequestBodyLimit + 1, false, false},
      {"exactly the limit, chunked", kRequestBodyLimit, true, true},
      {"one byte over, chunked", kRequestBodyLimit + 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = api_->requests().size();
    HarnessRequest request;
    request.body.assign(c.size, 'x');
    if (c.chunked) request.headers.push_back("Transfer-Encoding: chunked");
    HarnessAnswer answer = send(request);
    if (c.forwarded) {
      EXPECT_EQ(answer.status, 200);
      ASSERT_EQ(api_->requests().size(), before + 1);
      EXPECT_EQ(api_->requests().back().body.size(), c.size);
    } else {
      EXPECT_EQ(answer.status, 413);
      EXPECT_EQ(answer.body,
                "{\"type\":\"error\",\"error\":{\"type\":\"request_too_large\",\"message\":\"The request is "
                "larger than 32 MB.\"}}");
      EXPECT_TRUE(answer.values("x-kiv-proxy").empty());
      EXPECT_EQ(api_->requests().size(), before);
    }
  }
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
}

TEST_F(ForwardTest, CachedCredential) {
  struct Case {
    const char* name;
    std::string cached;  // empty: nothing cached
    bool sent;           // used without a job; otherwise the job runs and meets NotPaired
  };
  const Case cases[] = {
      {"current period", token_at(CredentialPlan::Chat, 0), true},
      {"current hour of the trial", token_at(CredentialPlan::Day, 0), true},
      {"previous period", token_at(CredentialPlan::Chat, -1), false},
      {"next period", token_at(CredentialPlan::Chat, 1), false},
      {"not a token", "kiv1.nope", false},
      {"nothing cached", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start([](const HttpRequest&) { return fixed_answer(200, {}, "ok"); });
    if (!c.cached.empty()) state_->credential_cache.replace(c.cached);
    HarnessAnswer answer = send({});
    if (c.sent) {
      EXPECT_EQ(answer.status, 200);
      ASSERT_EQ(api_->requests().size(), 1u);
      EXPECT_EQ(api_->requests().at(0).values("authorization"), (std::vector<std::string>{"Bearer " + c.cached}));
      EXPECT_FALSE(stop_was_notified(200ms));
    } else {
      EXPECT_EQ(answer.status, 401);
      EXPECT_EQ(answer.body,
                "{\"type\":\"error\",\"error\":{\"type\":\"authentication_error\",\"message\":\"kiv couldn't get "
                "today's credential: " +
                    AppError::not_paired().text() + ".\"}}");
      EXPECT_TRUE(api_->requests().empty());
      EXPECT_TRUE(stop_was_notified(30s)) << "NotPaired stops the proxy";
      // A refused job leaves the cache as it was.
      auto still = state_->credential_cache.copy();
      EXPECT_EQ(still ? std::string(still->view()) : std::string(), c.cached);
    }
  }
}

TEST_F(ForwardTest, RemovedDeviceOpensTheAccountPageOncePerDay) {
  start([&](const HttpRequest&) { return fixed_answer(200, {}, "{}"); });
  // A paired computer whose relay says the device is gone.
  FakeRelay relay;
  relay.account_status = 401;
  relay.account = "";
  PairedComputer computer(relay.url());
  auto recorder = std::make_shared<CommandRecorder>();
  computer.env.fixed_now = kNow;
  computer.env.command_recorder = recorder;
  computer.env.os_kind = OsKind::Linux;
  computer.env.prefetch = false;
  const auto& old = current_state();
  auto state = std::make_shared<ProxyState>(clone_app_env(computer.env), old->api_base_url, Secret("kiv-local-test"),
                                            std::string(64, 'f'), ModelApiClient{}, port_, ioc_.get_executor(),
                                            pool_.get_executor());
  state->upstream = old->upstream;
  set_state(state);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    HarnessAnswer answer = send({});
    EXPECT_NE(answer.body.find("kiv couldn't get today's credential"), std::string::npos) << answer.body;
  }
  EXPECT_TRUE(api_->requests().empty());
  EXPECT_EQ(recorder->lines(),
            std::vector<std::string>{opener_line(OsKind::Linux, "https://app.velmora.com/#account")});
}

TEST_F(ForwardTest, UnauthorizedAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool retried;  // a second attempt, whose forced credential job meets NotPaired here
  };
  const Case cases[] = {
      {"401 invalid_credential", 401, "{\"error\":{\"type\":\"invalid_credential\"}}", true},
      {"401 for another reason", 401, "{\"error\":{\"type\":\"expired_key\"}}", false},
      {"401 with the word in other case", 401, "INVALID_CREDENTIAL", false},
      {"403 invalid_credential", 403, "invalid_credential", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start([&](const HttpRequest&) { return fixed_answer(c.status, {"X-Reason: r", "Set-Cookie: s=1"}, c.body); });
    state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
    HarnessAnswer answer = send({});
    EXPECT_EQ(api_->requests().size(), 1u);
    if (c.retried) {
      EXPECT_EQ(answer.status, 401);
      EXPECT_NE(answer.body.find("kiv couldn't get today's credential"), std::string::npos);
      EXPECT_TRUE(stop_was_notified(30s));
    } else {
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.body, c.body);
      EXPECT_EQ(answer.values("x-reason"), (std::vector<std::string>{"r"}));
      EXPECT_EQ(answer.values("set-cookie"), (std::vector<std::string>{"s=1"}));
      EXPECT_EQ(answer.values("x-kiv-proxy"), (std::vector<std::string>{"1"}));
      EXPECT_FALSE(stop_was_notified(200ms));
    }
  }
}

TEST_F(ForwardTest, StreamedEventsArriveAsSent) {
  start([](const HttpRequest&) {
    Script s{answer_head(200, {"Content-Type: text/event-stream", "Transfer-Encoding: chunked"}), {}, true};
    for (int i = 0; i < 4; ++i) {
      std::string event = "event: e\ndata: " + std::to_string(i) + "\n\n";
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", event.size());
      s.pieces.push_back({i == 0 ? 0ms : 200ms, size + event + "\r\n"});
    }
    s.pieces.push_back({0ms, "0\r\n\r\n"});
    return s;
  });
  state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
  std::vector<std::uint64_t> counts;
  HarnessRequest request;
  bool last_event_seen = false;
  request.on_chunk = [&](const std::string& data) {
    // From the last event on, the proxy may already be done with the answer.
    if (data.find("data: 3") != std::string::npos) last_event_seen = true;
    if (!last_event_seen) counts.push_back(in_flight());
    return true;
  };
  HarnessAnswer answer = send(request);
  ASSERT_EQ(answer.ending, Ending::Complete);
  EXPECT_EQ(answer.values("content-type"), (std::vector<std::string>{"text/event-stream"}));
  ASSERT_EQ(answer.chunk_times.size(), 4u);
  for (std::size_t i = 1; i < answer.chunk_times.size(); ++i) {
    EXPECT_GE(answer.chunk_times[i] - answer.chunk_times[i - 1], 150ms) << "event " << i << " was held back";
  }
  // Until the last event the answer is still being sent.
  ASSERT_FALSE(counts.empty());
  for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_GE(counts[i], 1u) << "chunk " << i;
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
}

TEST_F(ForwardTest, HarnessHangingUpEndsTheUpstreamTransfer) {
  start([](const HttpRequest&) {
    Script s{answer_head(200, {"Transfer-Encoding: chunked"}), {}};
    for (int i = 0; i < 200; ++i) s.pieces.push_back({50ms, "6\r\nevent\n\r\n"});
    return s;
  });
  state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
  HarnessRequest request;
  request.on_chunk = [](const std::string&) { return false; };
  HarnessAnswer answer = send(request);
  EXPECT_EQ(answer.ending, Ending::StoppedByReader);
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
  EXPECT_TRUE(eventually([&] { return state_->upstream->active_transfers() == 0; }));
  EXPECT_TRUE(eventually([&] { return api_->peer_gone(); }));
}

TEST_F(ForwardTest, UpstreamFailures) {
  start([](const HttpRequest&) { return Script{answer_head(200, {"Content-Length: 100"}), {{0ms, "partial"}}, true}; });
  state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
  // The answer breaks off: so does the harness's, without its last chunk.
  HarnessAnswer broken = send({});
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.body, "partial");
  EXPECT_NE(broken.ending, Ending::Complete);

  // Nothing listens at the model API's address.
  std::uint16_t closed_port;
  {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port);
  auto moved =
      std::make_shared<ProxyState>(clone_app_env(state_->app_env), base, Secret("kiv-local-test"), state_->fingerprint,
                                   ModelApiClient{}, port_, ioc_.get_executor(), pool_.get_executor());
  moved->upstream = state_->upstream;
  moved->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
  set_state(moved);
  HarnessAnswer unreachable = send({});
  EXPECT_EQ(unreachable.status, 502);
  const std::string prefix =
      "{\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"kiv couldn't reach "
      "the model API at " +
      base + " (";
  EXPECT_EQ(unreachable.body.substr(0, prefix.size()), prefix) << unreachable.body;
  EXPECT_TRUE(unreachable.body.ends_with("). Check your connection and try again.\"}}")) << unreachable.body;
  EXPECT_TRUE(unreachable.values("x-kiv-proxy").empty());
}

// Framing without end from the model API: a chunk-size line or trailers
// break the harness's answer off, an endless header block is the proxy's
// 502; the proxy holds a few KiB of the 128 MiB sent however fast it comes
// (the model API path has no whole-request time-out to end it).
TEST_F(ForwardTest, UpstreamFramingWithoutEndIsRefused) {
  const std::string chunked = answer_head(200, {"Transfer-Encoding: chunked"});
  const std::string field_lines = kivtest::field_lines("X-Field");
  struct Case {
    const char* name;
    std::string head;
    std::string filler;
    long status;
    std::string body;
    Ending ending;
  };
  const Case cases[] = {
      {"chunk-size line", chunked + "1;x=", std::string(64 * 1024, 'a'), 200, "", Ending::Broken},
      {"trailers", chunked + "2\r\nok\r\n0\r\n", field_lines, 200, "ok", Ending::Broken},
      {"header block", "HTTP/1.1 200 OK\r\n", field_lines, 502, "", Ending::Complete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::EndlessAnswer endless(c.head, c.filler, std::size_t{128} << 20);
    serve_for(endless.server.url());
    state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
    kivtest::MemoryWatch memory;
    HarnessAnswer answer = send({});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.ending, c.ending);
    if (c.status == 502) {
      EXPECT_EQ(answer.body,
                "{\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"kiv couldn't reach "
                "the model API at " +
                    endless.server.url() +
                    " (the answer isn't HTTP (header limit exceeded)). Check your connection and try "
                    "again.\"}}");
    } else {
      EXPECT_EQ(answer.body, c.body);
    }
    RecordProperty(std::string("growth_kib ") + c.name, std::to_string(memory.growth() / 1024));
    EXPECT_LT(memory.growth(), std::size_t{16} << 20) << "sent " << endless.sent();
    EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
  }
}

TEST_F(ForwardTest, HarnessExpectIsAnsweredHereNotPassedOn) {
  start([](const HttpRequest&) { return fixed_answer(200, {}, "ok"); });
  state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
  HarnessRequest request;
  request.headers = {"Expect: 100-continue"};
  request.body = std::string(4096, 'b');
  // The harness sends the body with the head, waiting for no go-ahead.
  HarnessAnswer answer = send(request);
  EXPECT_EQ(answer.status, 200);
  ASSERT_EQ(api_->requests().size(), 1u);
  EXPECT_TRUE(api_->requests()[0].values("expect").empty());
  EXPECT_EQ(api_->requests()[0].body, request.body);
}

TEST_F(ForwardTest, OnlyTheStartOfAnUnauthorizedBodyIsSearched) {
  const std::string late = std::string(200 * 1024, 'x') + "invalid_credential";
  const std::string early = "{\"error\":\"invalid_credential\"}" + std::string(200 * 1024, ' ');
  struct Case {
    const char* name;
    std::string body;
    bool retried;
  };
  const Case cases[] = {
      {"the word past the first 64 KiB", late, false},
      {"the word at the start of a long body", early, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start([&](const HttpRequest&) { return fixed_answer(401, {"X-Reason: r"}, c.body); });
    state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
    HarnessAnswer answer = send({});
    EXPECT_EQ(api_->requests().size(), 1u);
    EXPECT_EQ(answer.status, 401);
    if (c.retried) {
      // The forced credential job meets NotPaired here.
      EXPECT_NE(answer.body.find("kiv couldn't get today's credential"), std::string::npos);
    } else {
      EXPECT_EQ(answer.body, c.body);  // the rest streamed through whole
      EXPECT_EQ(answer.values("x-reason"), (std::vector<std::string>{"r"}));
    }
  }
}

// A replaced credential goes, and its bytes with it, once its last request
// has read it: no io thread keeps its copy until that thread's next request.
TEST_F(ForwardTest, AReplacedCredentialGoesAfterItsLastRequest) {
  start([](const HttpRequest&) { return fixed_answer(200, {}, "ok"); });
  state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0));
  std::weak_ptr<const CachedCredential> first = state_->credential_cache.current();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(send({}).status, 200);  // on both io threads, likely
  ASSERT_FALSE(first.expired());
  state_->credential_cache.replace(token_at(CredentialPlan::Chat, 0) + "x");
  EXPECT_TRUE(first.expired()) << "an io thread kept the replaced credential";
  ASSERT_EQ(api_->requests().size(), 4u);
}

// The same for the cache alone: a thread that reads while the credential is
// replaced keeps the old one until its read ends, and no longer; readers and
// replaces on many threads at once (ThreadSanitizer runs this suite).
TEST(CredentialCacheTest, AReplacedTokenGoesWhenItsLastReadEnds) {
  CredentialCache cache;
  cache.replace("kiv1.first");
  std::weak_ptr<const CachedCredential> first = cache.current();
  std::promise<void> reading;
  std::promise<void> replaced;
  std::thread reader([&] {
    CredentialCache::Here here = cache.current_here();
    EXPECT_EQ(here.get()->token.view(), "kiv1.first");
    reading.set_value();
    replaced.get_future().wait();
    EXPECT_EQ(here.get()->token.view(), "kiv1.first");  // still whole while read
    here.release();
    EXPECT_TRUE(first.expired()) << "the read ended, the token stayed";
    EXPECT_EQ(cache.current_here().get()->token.view(), "kiv1.second");
  });
  reading.get_future().wait();
  cache.replace("kiv1.second");
  EXPECT_FALSE(first.expired());
  replaced.set_value();
  reader.join();

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        CredentialCache::Here here = cache.current_here();
        ASSERT_NE(here.get(), nullptr);
        EXPECT_TRUE(here.get()->token.view().starts_with("kiv1.")) << "a token read while it went";
      }
    });
  }
  std::vector<std::weak_ptr<const CachedCredential>> old;
  for (int i = 0; i < 2000; ++i) {
    old.push_back(cache.current());
    cache.replace("kiv1.token-" + std::to_string(i));
  }
  stop = true;
  for (auto& t : readers) t.join();
  cache.replace("kiv1.last");
  EXPECT_TRUE(std::ranges::all_of(old, [](const auto& token) { return token.expired(); }));
}

TEST(HopByHop, TheElevenNamesInAnyCase) {
  for (const char* name : {"authorization", "Connection", "CONTENT-LENGTH", "cookie", "Keep-Alive", "x-api-key", "host",
                           "proxy-authorization", "TE", "transfer-encoding", "upgrade"}) {
    EXPECT_TRUE(is_hop_by_hop(name)) << name;
  }
  for (const char* name : {"set-cookie", "proxy-authenticate", "trailer", "x-kiv-proxy", "content-type", "tes"}) {
    EXPECT_FALSE(is_hop_by_hop(name)) << name;
  }
}

}  // namespace
