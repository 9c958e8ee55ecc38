// A small HTTP/1.1 server on 127.0.0.1 for tests. Each connection is served
// on a thread of its own; every request is recorded, and the test's handler
// answers it with a script (the head bytes, then pieces written after their
// delays), so a test sees exactly what a client sent and can make the answer
// stream, stall or break off. A raw handler gets the unread socket instead,
// for peers that misbehave below HTTP. Dropping the server ends every
// connection and waits for the handlers.
//
//   kivtest::HttpServer server([](const kivtest::HttpRequest& r) {
//     return kivtest::fixed_answer(200, {"Content-Type: text/plain"}, "hello " + r.target);
//   });
//   call(server.url("/v1/x")); EXPECT_EQ(server.requests().at(0).method, "GET");
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/sockets.h"

namespace kivtest {

struct HttpRequest {
  std::string method;
  std::string target;
  std::string head;  // the request line and header lines, each with its CRLF, without the blank line
  std::vector<std::pair<std::string, std::string>> headers;  // as sent; values without leading blanks
  std::string body;                                          // as long as its content-length
  std::chrono::steady_clock::time_point at;                  // when the whole request had arrived

  // Every value of the header `name` (any case), in order.
  std::vector<std::string> values(std::string_view name) const;
};

// What the server writes back: the head bytes, then each piece after its
// delay. The connection then waits for the next request, or ends.
struct Script {
  std::string head;
  std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;
  bool close_after = false;

  // These bytes as the whole answer; the connection ends after them.
  static Script closing(std::string bytes) { return Script{std::move(bytes), {}, true}; }
};

// "HTTP/1.1 <status> X", the header lines, and the blank line.
std::string answer_head(int status, std::vector<std::string> lines);
// An answer with a content-length on a connection that stays open.
Script fixed_answer(int status, std::vector<std::string> lines, std::string body);
// A complete answer with a content-length and "connection: close";
// `extra_headers` are whole lines, each ending in CRLF.
std::string closing_answer(int status, std::string_view body, std::string_view extra_headers = "");

class HttpServer {
 public:
  using Handler = std::function<Script(const HttpRequest&)>;
  // Gets each accepted socket before anything is read; the server closes it afterwards.
  using RawHandler = std::function<void(Socket socket)>;

  // Listens on `port`, or on a free one when it is 0.
  explicit HttpServer(Handler handler, std::uint16_t port = 0);
  explicit HttpServer(RawHandler handler, std::uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" and the path.
  std::string url(std::string_view path = "") const;

  std::vector<HttpRequest> requests() const;
  int connections() const { return connections_.load(); }
  // The bytes of the script's pieces written so far (heads not counted).
  std::size_t bytes_written() const { return bytes_written_.load(); }
  // Whether a client went away: it closed a connection, or a write to it failed.
  bool peer_gone() const { return peer_gone_.load(); }

 private:
  struct Connection {
    Socket socket;
    std::thread thread;
    bool done = false;
  };

  void start(std::uint16_t port);
  void accept_loop();
  void serve(Connection& connection);
  void serve_scripts(Socket socket);
  bool read_request(Socket socket, std::string& buffer, HttpRequest& request);
  // Waits `delay` unless the server stops first; false when it stops.
  bool pause(std::chrono::milliseconds delay);

  Handler handler_;
  RawHandler raw_handler_;
  Socket listener_ = kNoSocket;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> bytes_written_{0};
  std::atomic<bool> peer_gone_{false};

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::list<Connection> open_;
  std::vector<HttpRequest> requests_;
};

}  // namespace kivtest
