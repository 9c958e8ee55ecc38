// Test helper: a small HTTP/1.1 server on its own thread that records every
// request and answers each one with a script (head bytes, then pieces written
// after their delays), so tests can see exactly what a client sent and make
// the answer stream, stall or break off.
#pragma once

#include <strings.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/upstream.h"

namespace upstream_test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// One request as the server parsed it: the method, the request target, the header fields in the
// order sent with their names as written, and exactly Content-Length bytes of body (empty when
// that field is absent).
struct Received {
  std::string method;
  std::string target;
  std::vector<UpstreamHeader> headers;
  std::string body;

  // Compares names case-blind, so values("content-length") also finds "Content-Length". Returns
  // every matching value in arrival order, or an empty vector when none matches.
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& h : headers) {
      if (strcasecmp(h.name.c_str(), std::string(name).c_str()) == 0) out.push_back(h.value);
    }
    return out;
  }
};

// What the test server writes back: the head bytes, then each piece after its delay.
struct Script {
  std::string head;
  // Each piece is written after waiting its delay; a zero delay writes it at once, right behind
  // the head or the previous piece.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;
  // When set, the coroutine ends after the last piece and the socket closes. Otherwise the server
  // waits on the same connection for the next request.
  bool close_after = false;
};

// Reason phrase is always "X", and each line gets its CRLF before the closing blank line. For
// example, answer_head(200, {"A: b"}) gives "HTTP/1.1 200 X\r\nA: b\r\n\r\n".
inline std::string answer_head(int status, std::vector<std::string> lines) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (auto& line : lines) head += line + "\r\n";
  return head + "\r\n";
}

// Appends the Content-Length that matches the body and sends the body as one undelayed piece. For
// example, body "hi" adds "Content-Length: 2".
inline Script fixed_answer(int status, std::vector<std::string> lines, std::string body) {
  lines.push_back("Content-Length: " + std::to_string(body.size()));
  return Script{answer_head(status, std::move(lines)), {{0ms, std::move(body)}}};
}

// A small HTTP/1.1 server on its own thread that records every request and
// answers each with the script the test gives.
class TestServer {
 public:
  using Answer = std::function<Script(const Received&)>;
  // Binding to port 0 on loopback lets the system pick a free port, which port() then reads. The
  // accept loop is spawned before the thread starts running the context.
  explicit TestServer(Answer answer)
      : answer_(std::move(answer)), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // stop() makes run() return even though the accept loop never ends. Without it, join() would
  // block forever.
  ~TestServer() {
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  // Returns a copy taken under the lock, because the server thread appends while the test reads.
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // These counters are written on the server thread and read by the test. bytes_written counts
  // piece bytes only, never head bytes.
  std::atomic<std::size_t> bytes_written{0};
  std::atomic<int> connections{0};
  // Set whenever a read or write on a connection throws. That includes end-of-file when the client
  // closes between requests, not only a break in mid-answer.
  std::atomic<bool> peer_gone{false};

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      connections++;
      // Each connection gets its own coroutine, so a stalled script does not hold up accepting
      // further connections.
      asio::co_spawn(ioc_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    try {
      std::string buffer;
      for (;;) {
        // end points just past the blank line. Bytes read beyond it (body or a pipelined request)
        // stay in the buffer for the steps below.
        std::size_t end =
            co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
        Received request = parse_head(buffer.substr(0, end));
        buffer.erase(0, end);
        std::size_t length = 0;
        // The last Content-Length wins. A non-numeric value makes stoul throw, which ends the
        // connection and sets peer_gone.
        for (auto& v : request.values("content-length")) length = std::stoul(v);
        if (buffer.size() < length) {
          co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                    asio::transfer_exactly(length - buffer.size()), asio::use_awaitable);
        }
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);
        // The script is chosen before the request is recorded, so received() shows a request only
        // once answer_ has returned.
        Script script = answer_(request);
        {
          std::lock_guard lock(mutex_);
          received_.push_back(std::move(request));
        }
        co_await asio::async_write(socket, asio::buffer(script.head), asio::use_awaitable);
        for (auto& [delay, piece] : script.pieces) {
          if (delay > 0ms) {
            asio::steady_timer timer(ioc_, delay);
            co_await timer.async_wait(asio::use_awaitable);
          }
          std::size_t n = co_await asio::async_write(socket, asio::buffer(piece), asio::use_awaitable);
          bytes_written += n;
        }
        if (script.close_after) co_return;
      }
    } catch (const std::exception&) {
      peer_gone = true;
    }
  }

  // Expects "METHOD target version" on the first line. Each field is split at its first colon,
  // with leading spaces of the value dropped and trailing ones kept; parsing stops at the blank
  // line.
  static Received parse_head(const std::string& head) {
    Received r;
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    std::size_t sp1 = first.find(' ');
    std::size_t sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      std::string line = head.substr(pos, next - pos);
      pos = next + 2;
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.push_back({line.substr(0, colon), value});
    }
    return r;
  }

  Answer answer_;
  // ioc_ must be declared before acceptor_, since members are built in declaration order and the
  // acceptor is constructed on it.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Received> received_;
};

}  // namespace upstream_test
