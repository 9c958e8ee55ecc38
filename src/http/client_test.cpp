#include "http/client.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>

#include "kiv_version.h"
#include "testing/certificates.h"
#include "testing/endless_answer.h"
#include "testing/http_server.h"
#include "testing/memory.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"
// Asio's future adapter trips GCC's maybe-uninitialized check under -O1.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/use_future.hpp>
#pragma GCC diagnostic pop
#include <atomic>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using kivtest::answer_head;
using kivtest::fixed_answer;
using kivtest::HttpRequest;
using kivtest::HttpServer;
using kivtest::Script;

// The client side: an io_context run by two threads; the transfers of a test
// run on one strand of it, as a proxy connection's run on its context.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() : work_(asio::make_work_guard(ioc_)), strand_(asio::make_strand(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~HttpClientTest() override {
    client_.reset();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  HttpClient& client() {
    if (!client_) client_ = HttpClient::make(options_).value();
    return *client_;
  }
  std::unique_ptr<HttpTransfer> start(ClientRequest r) { return client().start(std::move(r), strand_); }
  // The head; the body bytes that came with it are kept for read_all.
  HeadResult head(HttpTransfer& t) {
    HeadResult h = asio::co_spawn(strand_, t.head(), asio::use_future).get();
    started_ = h ? h->body_start : std::string();
    complete_ = h && h->body_complete;
    return h;
  }
  // The next piece, copied out before the transfer reads on.
  struct Piece {
    std::string data;
    bool end = false;
  };
  std::expected<Piece, HttpFailure> read(HttpTransfer& t) {
    auto copied = [&t]() -> asio::awaitable<std::expected<Piece, HttpFailure>> {
      ChunkResult chunk = co_await t.read();
      if (!chunk) co_return std::unexpected(chunk.error());
      co_return Piece{std::string(chunk->data), chunk->end};
    };
    return asio::co_spawn(strand_, copied(), asio::use_future).get();
  }
  // Reads the body to its end; the failure, if the answer broke off.
  std::expected<std::string, HttpFailure> read_all(HttpTransfer& t) {
    std::string body;
    body.swap(started_);
    if (complete_) return body;
    for (;;) {
      auto chunk = read(t);
      if (!chunk) return std::unexpected(chunk.error());
      if (chunk->end) return body;
      body += chunk->data;
    }
  }
  bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 200; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  asio::strand<asio::io_context::executor_type> strand_;
  HttpClientOptions options_;
  std::shared_ptr<HttpClient> client_;
  std::string started_;
  bool complete_ = false;
};

ClientRequest request(std::string method, std::string url, std::vector<HttpField> headers = {}, std::string body = {}) {
  return ClientRequest{std::move(method), std::move(url), std::move(headers),
                       std::make_shared<const std::string>(std::move(body))};
}

TEST_F(HttpClientTest, AnswerHeadAndBodyPassUnchanged) {
  std::string gzip_bytes("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x00\xff\xfe", 13);
  HttpServer server([&](const HttpRequest&) {
    return fixed_answer(201, {"Set-Cookie: a=1", "Set-Cookie: b=2", "Content-Encoding: gzip", "X-Folded: one"},
                        gzip_bytes);
  });
  auto transfer = start(request("GET", server.url("/v1/models?x=1")));
  HeadResult h = head(*transfer);
  ASSERT_TRUE(h) << h.error().innermost();
  EXPECT_EQ(h->status, 201);
  std::vector<HttpField> expected{{"Set-Cookie", "a=1"},
                                  {"Set-Cookie", "b=2"},
                                  {"Content-Encoding", "gzip"},
                                  {"X-Folded", "one"},
                                  {"Content-Length", "13"}};
  EXPECT_EQ(h->headers, expected);
  auto body = read_all(*transfer);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, gzip_bytes);  // not decoded
  EXPECT_EQ(server.requests().at(0).target, "/v1/models?x=1");
}

TEST_F(HttpClientTest, RequestReachesServerAsGiven) {
  HttpServer server([](const HttpRequest&) { return fixed_answer(200, {}, "ok"); });
  struct Case {
    const char* name;
    std::string method;
    std::string body;
  };
  std::string big(2 * 1024 * 1024 + 7, 'b');
  big[5] = '\0';
  const Case cases[] = {
      {"post with binary body", "POST", std::string("a\0b{}", 5)},
      {"large post", "POST", big},
      {"empty post", "POST", ""},
      {"get", "GET", ""},
      {"get with a body stays a get", "GET", "{\"q\":1}"},
      {"delete with body", "DELETE", "{\"x\":1}"},
      {"extension method", "PURGE", "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HttpField> headers{{"X-Rep", "1"},
                                   {"x-rep", "2"},
                                   {"User-Agent", "harness/9"},
                                   {"X-Empty", ""},
                                   {"authorization", "Bearer kiv1.abc"}};
    auto transfer = start(request(c.method, server.url("/v1/messages"), headers, c.body));
    ASSERT_TRUE(head(*transfer));
    ASSERT_TRUE(read_all(*transfer));
    HttpRequest got = server.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.values("x-rep"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(got.values("user-agent"), (std::vector<std::string>{"harness/9"}));
    EXPECT_EQ(got.values("x-empty"), (std::vector<std::string>{""}));
    EXPECT_EQ(got.values("authorization"), (std::vector<std::string>{"Bearer kiv1.abc"}));
    EXPECT_TRUE(got.values("content-type").empty());
    EXPECT_TRUE(got.values("expect").empty());
    if (c.method != "GET" || !c.body.empty()) {
      EXPECT_EQ(got.values("content-length"), (std::vector<std::string>{std::to_string(c.body.size())}));
    } else {
      EXPECT_TRUE(got.values("content-length").empty());
    }
    // The connection is free for the next transfer once this one is gone.
    transfer.reset();
    ASSERT_TRUE(eventually([&] { return client().active_transfers() == 0; }));
  }
  // One connection served them all: the pool keeps it for reuse.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpClientTest, HeadAnswerEndsWithoutBody) {
  HttpServer server([](const HttpRequest&) { return Script{answer_head(200, {"Content-Length: 99"}), {}}; });
  auto transfer = start(request("HEAD", server.url("/v1/x")));
  HeadResult h = head(*transfer);
  ASSERT_TRUE(h);
  auto body = read_all(*transfer);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "");
  EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

TEST_F(HttpClientTest, InterimAnswerIsSkipped) {
  HttpServer server([](const HttpRequest&) {
    Script s = fixed_answer(200, {"X-Final: yes"}, "done");
    s.head = "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n" + s.head;
    return s;
  });
  auto transfer = start(request("POST", server.url("/v1/x"), {}, "b"));
  HeadResult h = head(*transfer);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->headers.front(), (HttpField{"X-Final", "yes"}));
  EXPECT_EQ(read_all(*transfer).value_or(""), "done");
}

TEST_F(HttpClientTest, StreamedChunksArriveAsTheyAreSent) {
  HttpServer server([](const HttpRequest&) {
    Script s{answer_head(200, {"Content-Type: text/event-stream", "Transfer-Encoding: chunked"}), {}, true};
    for (int i = 0; i < 3; ++i) {
      std::string event = "data: " + std::to_string(i) + "\n\n";
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", event.size());
      s.pieces.push_back({i == 0 ? 0ms : 200ms, size + event + "\r\n"});
    }
    s.pieces.push_back({0ms, "0\r\n\r\n"});
    return s;
  });
  auto transfer = start(request("POST", server.url("/v1/messages"), {}, "{}"));
  HeadResult h = head(*transfer);
  ASSERT_TRUE(h);
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::string body = h->body_start;
  if (!body.empty()) arrivals.push_back(std::chrono::steady_clock::now());
  for (;;) {
    auto chunk = read(*transfer);
    ASSERT_TRUE(chunk);
    if (chunk->end) break;
    arrivals.push_back(std::chrono::steady_clock::now());
    body += chunk->data;
  }
  EXPECT_EQ(body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  ASSERT_EQ(arrivals.size(), 3u);
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    // Sent 200 ms apart: a held-back chunk would arrive with the next one, not
    // 100 ms or more later, whatever the load on the machine.
    EXPECT_GE(arrivals[i] - arrivals[i - 1], 100ms) << "chunk " << i << " was held back";
  }
}

TEST_F(HttpClientTest, Failures) {
  // A port that nothing listens on: bind one, then close it.
  const std::uint16_t closed_port = kivtest::free_port();
  HttpServer broken_off([](const HttpRequest&) {
    return Script{answer_head(200, {"Content-Length: 1000"}), {{0ms, "partial"}}, true};
  });
  HttpServer no_answer([](const HttpRequest&) { return Script{"", {}, true}; });
  struct Case {
    const char* name;
    std::string url;
    bool head_ok;
    std::string data_before_failure;
    HttpFailure::Stage stage;
  };
  const Case cases[] = {
      {"nothing listens", "http://127.0.0.1:" + std::to_string(closed_port) + "/v1/", false, "",
       HttpFailure::Stage::Connect},
      {"answer breaks off", broken_off.url("/v1/"), true, "partial", HttpFailure::Stage::Other},
      {"connection closed without an answer", no_answer.url("/v1/"), false, "", HttpFailure::Stage::Other},
      {"not a url", "http://[::1/v1/", false, "", HttpFailure::Stage::Request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transfer = start(request("POST", c.url, {}, "{}"));
    HeadResult h = head(*transfer);
    ASSERT_EQ(h.has_value(), c.head_ok);
    std::expected<std::string, HttpFailure> failure = std::unexpected(h ? HttpFailure{} : h.error());
    if (h) {
      std::string data = h->body_start;
      for (;;) {
        auto chunk = read(*transfer);
        if (!chunk) {
          failure = std::unexpected(chunk.error());
          break;
        }
        ASSERT_FALSE(chunk->end) << "a broken answer ended normally";
        data += chunk->data;
      }
      EXPECT_EQ(data, c.data_before_failure);
    }
    EXPECT_EQ(failure.error().stage, c.stage);
    EXPECT_FALSE(failure.error().innermost().empty());
  }
}

// Framing that never ends: what isn't body is bounded (the header block, a
// chunk-size line with its extensions, the trailers), and past its bound the
// answer isn't HTTP. The server sends 128 MiB as fast as it is read; the
// client holds a few KiB of it.
TEST_F(HttpClientTest, FramingPastItsBoundsIsRefused) {
  const std::string chunked = answer_head(200, {"Transfer-Encoding: chunked"});
  const std::string trailer_lines = kivtest::field_lines("X-Trailer");
  struct Case {
    const char* name;
    std::string head;  // then the filler without end
    std::string filler;
    bool head_ok;
    std::string cause;
  };
  const Case cases[] = {
      {"chunk-size line", chunked + "1;x=", std::string(64 * 1024, 'a'), true,
       "the answer isn't HTTP (a chunk-size line longer than 4096 bytes)"},
      {"chunk-size line after a chunk", chunked + "2\r\nok\r\n1;x=", std::string(64 * 1024, 'a'), true,
       "the answer isn't HTTP (a chunk-size line longer than 4096 bytes)"},
      {"trailers", chunked + "2\r\nok\r\n0\r\n", trailer_lines, true,
       "the answer isn't HTTP (trailer fields longer than 65536 bytes)"},
      {"header block", "HTTP/1.1 200 OK\r\n", trailer_lines, false, "the answer isn't HTTP (header limit exceeded)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::EndlessAnswer endless(c.head, c.filler, std::size_t{128} << 20);
    kivtest::MemoryWatch memory;
    auto transfer = start(request("GET", endless.server.url("/v1/x")));
    HeadResult h = head(*transfer);
    ASSERT_EQ(h.has_value(), c.head_ok) << (h ? "" : h.error().innermost());
    std::expected<std::string, HttpFailure> body = h ? read_all(*transfer) : std::unexpected(h.error());
    ASSERT_FALSE(body) << "an endless answer ended";
    EXPECT_EQ(body.error().stage, HttpFailure::Stage::Other);
    EXPECT_EQ(body.error().innermost(), c.cause);
    transfer.reset();
    RecordProperty(std::string("growth_kib ") + c.name, std::to_string(memory.growth() / 1024));
    EXPECT_LT(memory.growth(), std::size_t{16} << 20) << "sent " << endless.sent();
  }
  // Within the bounds it is an answer: a long extension, trailers just short of the limit.
  const std::string trailers = trailer_lines.substr(0, trailer_lines.rfind("X-Trailer", 60 * 1024));
  HttpServer server([&](const HttpRequest&) {
    return Script{chunked, {{0ms, "2;x=" + std::string(4000, 'e') + "\r\nok\r\n0\r\n" + trailers + "\r\n"}}};
  });
  auto transfer = start(request("GET", server.url("/v1/x")));
  ASSERT_TRUE(head(*transfer));
  auto body = read_all(*transfer);
  ASSERT_TRUE(body) << body.error().innermost();
  EXPECT_EQ(*body, "ok");
}

TEST_F(HttpClientTest, SlowReaderPausesTheTransfer) {
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr std::size_t kPieces = 1024;  // 64 MiB
  HttpServer server([&](const HttpRequest&) {
    Script s{answer_head(200, {"Content-Length: " + std::to_string(kPiece * kPieces)}), {}};
    for (std::size_t i = 0; i < kPieces; ++i) s.pieces.push_back({0ms, std::string(kPiece, 'x')});
    return s;
  });
  auto transfer = start(request("GET", server.url("/v1/big")));
  ASSERT_TRUE(head(*transfer));
  // Waits until the server has stopped writing (up to 30 s, for a loaded
  // machine): it can only fill the socket buffers while nobody reads.
  std::size_t stalled_at = server.bytes_written();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(300ms);
    const std::size_t now = server.bytes_written();
    if (now == stalled_at) break;
    stalled_at = now;
  }
  EXPECT_EQ(server.bytes_written(), stalled_at);
  EXPECT_LT(stalled_at, kPiece * kPieces / 2);
  auto body = read_all(*transfer);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), kPiece * kPieces);
}

TEST_F(HttpClientTest, DroppedTransferEndsTheConnection) {
  HttpServer server([](const HttpRequest&) {
    Script s{answer_head(200, {"Transfer-Encoding: chunked"}), {}};
    for (int i = 0; i < 100; ++i) s.pieces.push_back({50ms, "5\r\nhello\r\n"});
    return s;
  });
  auto transfer = start(request("POST", server.url("/v1/stream"), {}, "{}"));
  ASSERT_TRUE(head(*transfer));
  ASSERT_TRUE(read(*transfer));
  EXPECT_EQ(client().active_transfers(), 1u);
  transfer.reset();
  EXPECT_TRUE(eventually([&] { return client().active_transfers() == 0; }));
  EXPECT_TRUE(eventually([&] { return server.peer_gone(); }));
}

TEST_F(HttpClientTest, HostNameIsResolvedWithoutBlockingTheLoop) {
  HttpServer server([](const HttpRequest&) { return fixed_answer(200, {}, "resolved"); });
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto transfer = start(request("GET", "http://localhost:" + std::to_string(server.port()) + "/v1/"));
    HeadResult h = head(*transfer);
    ASSERT_TRUE(h) << h.error().innermost();
    EXPECT_EQ(read_all(*transfer).value_or(""), "resolved");
  }
}

TEST_F(HttpClientTest, DefaultUserAgentOnlyWhenTheRequestHasNone) {
  HttpServer server([](const HttpRequest&) { return fixed_answer(200, {}, ""); });
  for (bool harness_sends_one : {false, true}) {
    SCOPED_TRACE(harness_sends_one);
    std::vector<HttpField> headers;
    if (harness_sends_one) headers.push_back({"user-agent", "claude-cli/1"});
    auto transfer = start(request("POST", server.url("/v1/"), headers, "{}"));
    ASSERT_TRUE(head(*transfer));
    ASSERT_TRUE(read_all(*transfer));
    EXPECT_EQ(server.requests().back().values("user-agent"),
              (std::vector<std::string>{harness_sends_one ? "claude-cli/1" : "kiv/0.1.5"}));
  }
}

}  // namespace

TEST_F(HttpClientTest, TransfersRunOnTheStrandTheyAreStartedFor) {
  HttpServer server([](const HttpRequest& r) { return fixed_answer(200, {}, "body of " + r.target); });
  constexpr int kTransfers = 8;
  struct Outcome {
    bool head_on_strand = false;
    bool read_on_strand = false;
    std::string body;
  };
  client();  // made once, before the coroutines share it
  // Two rounds, so the second one runs on lanes (and connections) the first gave back.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::promise<Outcome>> round_promises(kTransfers);
    std::vector<std::future<Outcome>> round_futures;
    for (int i = 0; i < kTransfers; ++i) {
      round_futures.push_back(round_promises[i].get_future());
      auto strand = asio::make_strand(ioc_);
      asio::co_spawn(
          strand,
          [&, strand, i, p = &round_promises[i]]() -> asio::awaitable<void> {
            Outcome out;
            auto transfer = client().start(request("GET", server.url("/v1/t" + std::to_string(i))), strand);
            HeadResult h = co_await transfer->head();
            out.head_on_strand = strand.running_in_this_thread();
            if (h) {
              out.body = h->body_start;
              bool end = h->body_complete;
              while (!end) {
                ChunkResult c = co_await transfer->read();
                out.read_on_strand = strand.running_in_this_thread();
                if (!c) break;
                end = c->end;
                out.body += c->data;
              }
              if (h->body_complete) out.read_on_strand = true;
            }
            p->set_value(std::move(out));
          },
          asio::detached);
    }
    for (int i = 0; i < kTransfers; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(round_futures[i].wait_for(5s), std::future_status::ready);
      Outcome out = round_futures[i].get();
      EXPECT_TRUE(out.head_on_strand);
      EXPECT_TRUE(out.read_on_strand);
      EXPECT_EQ(out.body, "body of /v1/t" + std::to_string(i));
    }
  }
  EXPECT_TRUE(eventually([&] { return client().active_transfers() == 0; }));
  EXPECT_LE(server.connections(), 2 * kTransfers);
}

namespace {

TEST_F(HttpClientTest, RedirectsGiveOnlyTheFinalAnswer) {
  HttpServer elsewhere([](const HttpRequest&) { return fixed_answer(200, {"X-Where: elsewhere"}, "other origin"); });
  HttpServer server([&](const HttpRequest& r) {
    if (r.target == "/v1/start") return fixed_answer(302, {"Location: /v1/middle", "X-Hop: 1"}, "moved");
    if (r.target == "/v1/middle")
      return fixed_answer(307, {"Location: http://" + r.values("host").at(0) + "/v1/final"}, "");
    if (r.target == "/v1/final") return fixed_answer(200, {"X-Where: final"}, "final body");
    if (r.target == "/v1/see-other") return fixed_answer(303, {"Location: /v1/final"}, "");
    if (r.target == "/v1/away") return fixed_answer(308, {"Location: " + elsewhere.url("/v1/there")}, "");
    if (r.target == "/v1/to-https") return fixed_answer(302, {"Location: https://127.0.0.1:1/v1/"}, "");
    return fixed_answer(301, {"Location: /v1/loop"}, "again");  // never ends
  });
  const std::vector<HttpField> credential{{"authorization", "Bearer kiv1.abc"}};
  struct Case {
    const char* name;
    std::string path;
    std::string method;
    bool ok;
    std::string body;      // the final answer's, when ok
    std::size_t requests;  // what the first server received
    std::string last_method;
  };
  const Case cases[] = {
      {"two hops", "/v1/start", "POST", true, "final body", 3, "GET"},  // 302 turns a POST into a GET
      {"303 from a put", "/v1/see-other", "PUT", true, "final body", 2, "GET"},
      {"307 keeps the method", "/v1/middle", "POST", true, "final body", 2, "POST"},
      {"to another origin", "/v1/away", "POST", true, "other origin", 1, "POST"},
      {"endless", "/v1/loop", "GET", false, "", 11, "GET"},
      {"from http to https", "/v1/to-https", "GET", false, "", 1, "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.requests().size();
    const std::size_t before_elsewhere = elsewhere.requests().size();
    auto transfer = start(request(c.method, server.url(c.path), credential, "{\"a\":1}"));
    HeadResult h = head(*transfer);
    ASSERT_EQ(h.has_value(), c.ok) << (h ? "" : h.error().innermost());
    const auto got = server.requests();
    ASSERT_EQ(got.size() - before, c.requests);
    if (!c.ok) continue;
    EXPECT_EQ(h->status, 200);  // no intermediate head
    EXPECT_EQ(read_all(*transfer).value_or("broken"), c.body);
    for (std::size_t i = before; i < got.size(); ++i) {
      EXPECT_EQ(got[i].values("authorization"), (std::vector<std::string>{"Bearer kiv1.abc"}));
    }
    if (c.body == "other origin") {
      const auto there = elsewhere.requests();
      ASSERT_EQ(there.size() - before_elsewhere, 1u);
      EXPECT_TRUE(there.back().values("authorization").empty()) << "the credential left its origin";
      EXPECT_EQ(there.back().method, c.last_method);
      EXPECT_EQ(there.back().body, "{\"a\":1}");
    } else {
      EXPECT_EQ(got.back().method, c.last_method);
      EXPECT_EQ(got.back().body, c.last_method == "GET" ? "" : "{\"a\":1}");
    }
  }
}

TEST_F(HttpClientTest, ClosedIdleConnectionIsReplaced) {
  // Each answer closes its connection after it is sent, though it said nothing of it.
  HttpServer server([](const HttpRequest& r) {
    Script s = fixed_answer(200, {}, "answer to " + r.target);
    s.close_after = true;
    return s;
  });
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto transfer = start(request("POST", server.url("/v1/" + std::to_string(i)), {}, "{}"));
    HeadResult h = head(*transfer);
    ASSERT_TRUE(h) << h.error().innermost();
    EXPECT_EQ(read_all(*transfer).value_or(""), "answer to /v1/" + std::to_string(i));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(server.requests().size(), 3u);
}

// A host is decoded before it is written (the CONNECT line and its Host
// field, the TLS name): one with a control byte, a blank or NUL is refused
// when the route is made, before any byte is sent, with a proxy or without,
// and when a redirect's Location names it.
TEST_F(HttpClientTest, HostThatCouldCarryAHeaderSendsNothing) {
  HttpServer server([](const HttpRequest&) { return fixed_answer(200, {}, "sent"); });
  const std::string port = std::to_string(server.port());
  struct Host {
    const char* name;
    std::string encoded;
    std::string decoded;
  };
  const Host hosts[] = {
      {"CR LF", "evil%0d%0aX-Injected%3a%20yes", "evil\r\nx-injected: yes"},
      {"space", "evil%20host", "evil host"},
      {"NUL", "evil%00host", std::string("evil\0host", 9)},
      {"tab", "evil%09host", "evil\thost"},
      {"DEL", "evil%7fhost", "evil\x7fhost"},
  };
  for (const auto& host : hosts) {
    for (const char* scheme : {"http", "https"}) {
      for (bool proxied : {false, true}) {
        SCOPED_TRACE(std::string(host.name) + ", " + scheme + (proxied ? ", through a proxy" : ", direct"));
        options_ = {};
        options_.tls = tls_config({}, std::nullopt).value();
        // Without the refusal the host would reach the test server, directly or as the proxy.
        options_.resolve = {{host.decoded, "127.0.0.1"}};
        if (proxied) options_.proxies = {server.url(), server.url(), ""};
        client_.reset();
        auto transfer = start(request("GET", std::string(scheme) + "://" + host.encoded + ":" + port + "/v1/x"));
        HeadResult h = head(*transfer);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().stage, HttpFailure::Stage::Request) << h.error().innermost();
        EXPECT_TRUE(h.error().innermost().ends_with(" is malformed")) << h.error().innermost();
      }
    }
  }
  EXPECT_EQ(server.connections(), 0);

  HttpServer redirecting([&](const HttpRequest&) {
    return fixed_answer(302, {"Location: http://evil%0d%0aX-Injected%3a%20yes:" + port + "/v1/x"}, "");
  });
  options_ = {};
  options_.resolve = {{"evil\r\nx-injected: yes", "127.0.0.1"}};
  client_.reset();
  auto transfer = start(request("GET", redirecting.url("/v1/start")));
  HeadResult h = head(*transfer);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().stage, HttpFailure::Stage::Request) << h.error().innermost();
  EXPECT_EQ(redirecting.requests().size(), 1u);
  EXPECT_EQ(server.connections(), 0);
}

// Over TLS the peer's close ends an answer only with close_notify: an answer
// that runs to the close and is cut without it (as anyone on the path can)
// is reported as cut; where the framing says the answer is whole, a bare
// close after it is harmless.
TEST_F(HttpClientTest, TlsCloseWithoutCloseNotifyCutsOnlyAnAnswerThatRunsToTheClose) {
  if (KIV_RELEASE_BUILD) GTEST_SKIP() << "a release build refuses test CAs";
  kivtest::TestKey root_key, leaf_key;
  const std::string root = kivtest::make_certificate(root_key, "kiv test root", root_key, "", true);
  const std::string leaf = kivtest::make_certificate(leaf_key, "localhost", root_key, root, false);
  const kivtest::TempDir dir("kiv-http-tls");
  std::ofstream(dir / "ca.pem", std::ios::binary) << root;
  options_.tls = tls_config({}, dir / "ca.pem").value();
  asio::ssl::context server_tls(asio::ssl::context::tls_server);
  server_tls.use_certificate_chain(asio::buffer(leaf));
  server_tls.use_private_key(asio::buffer(leaf_key.private_pem()), asio::ssl::context::pem);

  struct Case {
    const char* name;
    std::string answer;
    bool close_notify;
    bool whole;
  };
  const std::string fields = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  const Case cases[] = {
      {"to the close, with close_notify", fields + "\r\nall of it", true, true},
      {"to the close, cut without close_notify", fields + "\r\nall of it", false, false},
      {"with a length, then a bare close", fields + "Content-Length: 9\r\n\r\nall of it", false, true},
      {"chunked, then a bare close", fields + "Transfer-Encoding: chunked\r\n\r\n9\r\nall of it\r\n0\r\n\r\n", false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context server_io;
    tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
    std::thread server([&] {
      boost::system::error_code error;
      tcp::socket socket(server_io);
      acceptor.accept(socket, error);
      asio::ssl::stream<tcp::socket&> tls(socket, server_tls);
      std::string request;
      if (!error) tls.handshake(asio::ssl::stream_base::server, error);
      if (!error) asio::read_until(tls, asio::dynamic_buffer(request), "\r\n\r\n", error);
      if (!error) asio::write(tls, asio::buffer(c.answer), error);
      // close_notify (the call then waits until the client closes), or none at all.
      if (!error && c.close_notify) tls.shutdown(error);
      socket.close(error);
    });
    auto transfer =
        start(request("GET", "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/v1/x"));
    HeadResult h = head(*transfer);
    ASSERT_TRUE(h) << h.error().innermost();
    auto body = read_all(*transfer);
    server.join();
    if (c.whole) {
      ASSERT_TRUE(body) << body.error().innermost();
      EXPECT_EQ(*body, "all of it");
    } else {
      ASSERT_FALSE(body) << "a cut answer was taken as whole";
      EXPECT_EQ(body.error().innermost(), "the model API's answer broke off before its end");
    }
  }
}

TEST_F(HttpClientTest, PlainProxyGetsTheWholeAddress) {
  HttpServer proxy([](const HttpRequest&) { return fixed_answer(200, {}, "via proxy"); });
  options_.proxies.http = "127.0.0.1:" + std::to_string(proxy.port());
  options_.proxies.no_proxy = "direct.test";
  auto transfer = start(request("GET", "http://api.test:8080/v1/models?x=1"));
  HeadResult h = head(*transfer);
  ASSERT_TRUE(h) << h.error().innermost();
  EXPECT_EQ(read_all(*transfer).value_or(""), "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://api.test:8080/v1/models?x=1");
  EXPECT_EQ(proxy.requests()[0].values("host"), (std::vector<std::string>{"api.test:8080"}));
  // A host on the no-proxy list is reached directly (and here, not at all).
  auto direct = start(request("GET", "http://direct.test:9/v1/"));
  EXPECT_FALSE(head(*direct));
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// A password with an unencoded "@" once made the text after it the host: here
// the test server, which would have been sent the request and "probe:s3cr".
TEST_F(HttpClientTest, ProxyAddressThatReadsTwoWaysSendsNothing) {
  HttpServer server([](const HttpRequest&) { return fixed_answer(200, {}, "reached"); });
  const std::string proxy = "http://probe:s3cr@127.0.0.1:" + std::to_string(server.port()) + "@proxy.corp:8080";
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    options_ = {};
    options_.tls = tls_config({}, std::nullopt).value();
    options_.proxies = {proxy, proxy, ""};
    client_.reset();
    auto transfer = start(request("GET", std::string(scheme) + "://api.test/v1/x"));
    HeadResult h = head(*transfer);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().stage, HttpFailure::Stage::Connect);
    EXPECT_EQ(h.error().innermost(), "the proxy address http://proxy.corp:8080 is malformed");
  }
  EXPECT_EQ(server.connections(), 0);
}

}  // namespace
