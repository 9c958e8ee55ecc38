/*
 * Runs the loopback test server. start binds the listener and launches the accept thread, which
 * gives each connection its own thread in open_, running either the raw handler or the script
 * loop. The script loop parses each request, records it under mutex_, and writes the handler's
 * script, pausing between pieces on stopped_ so the destructor can cut a stall short. mutex_
 * guards stopping_, open_ and requests_. The destructor stops accepting before it ends the
 * connections.
 */
#include "testing/http_server.h"

#include <stdexcept>

#include "text.h"

namespace kivtest {

// Compares names without regard to ASCII case and keeps duplicates in the order they were sent.
std::vector<std::string> HttpRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) out.push_back(v);
  }
  return out;
}

std::string answer_head(int status, std::vector<std::string> lines) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (auto& line : lines) head += line + "\r\n";
  return head + "\r\n";
}

Script fixed_answer(int status, std::vector<std::string> lines, std::string body) {
  lines.push_back("Content-Length: " + std::to_string(body.size()));
  // The body is a single piece with zero delay, so it follows the head without waiting.
  return Script{answer_head(status, std::move(lines)), {{std::chrono::milliseconds(0), std::move(body)}}};
}

std::string closing_answer(int status, std::string_view body, std::string_view extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\nconnection: close\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

HttpServer::HttpServer(Handler handler, std::uint16_t port) : handler_(std::move(handler)) { start(port); }
HttpServer::HttpServer(RawHandler handler, std::uint16_t port) : raw_handler_(std::move(handler)) { start(port); }

void HttpServer::start(std::uint16_t port) {
  // With port 0 the system picks a free port, which local_port reads back for url.
  listener_ = listen_loopback(port);
  if (listener_ == kNoSocket) {
    throw std::runtime_error("the test server couldn't listen on 127.0.0.1:" + std::to_string(port));
  }
  port_ = local_port(listener_);
  // The thread starts only after listener_ and port_ are set, since it reads them.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  // The accept loop sees stopping_ at its next connection; this one wakes it
  // where interrupting a listener doesn't.
  interrupt(listener_);
  // Connecting to its own port makes accept return, so the loop sees stopping_ and exits before
  // the listener is closed.
  close_socket(connect_loopback(port_, std::chrono::milliseconds(100)));
  acceptor_.join();
  close_socket(listener_);
  {
    std::lock_guard lock(mutex_);
    for (auto& c : open_) {
      if (c.socket != kNoSocket) interrupt(c.socket);
    }
  }
  // Joined outside the lock, since each serve takes mutex_ as it finishes and would otherwise wait
  // forever.
  for (auto& c : open_) c.thread.join();
}

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpServer::accept_loop() {
  for (;;) {
    const Socket socket = accept_connection(listener_);
    if (socket == kNoSocket) return;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      close_socket(socket);
      return;
    }
    ++connections_;
    // A script's send that can't go on for this long fails, and the
    // connection ends: a client that closed without reading all of a large
    // answer doesn't always reset the connection under wine, and the blocked
    // send would hold the server's destructor for good.
    set_send_limit(socket, std::chrono::seconds(20));
    // Finished connections are joined and removed here, so open_ keeps only live ones and those
    // not yet reaped.
    for (auto it = open_.begin(); it != open_.end();) {
      if (it->done) {
        it->thread.join();
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
    // A std::list keeps this reference valid while other entries are erased. The new thread takes
    // mutex_ only when done, after this iteration releases it.
    Connection& connection = open_.emplace_back(Connection{socket, {}});
    connection.thread = std::thread([this, &connection] { serve(connection); });
  }
}

void HttpServer::serve(Connection& connection) {
  if (raw_handler_) {
    raw_handler_(connection.socket);
  } else {
    serve_scripts(connection.socket);
  }
  std::lock_guard lock(mutex_);
  close_socket(connection.socket);
  // Marking the socket closed under the lock keeps the destructor from interrupting a socket that
  // is already closed.
  connection.socket = kNoSocket;
  connection.done = true;
}

void HttpServer::serve_scripts(Socket socket) {
  std::string buffer;
  for (;;) {
    HttpRequest request;
    if (!read_request(socket, buffer, request)) break;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const Script script = handler_(request);
    bool sent = send_all(socket, script.head);
    for (auto it = script.pieces.begin(); sent && it != script.pieces.end(); ++it) {
      // A stop during a delay ends the connection without counting the peer as gone.
      if (!pause(it->first)) return;
      sent = send_all(socket, it->second);
      if (sent) bytes_written_ += it->second.size();
    }
    if (!sent) {
      std::lock_guard lock(mutex_);
      if (!stopping_) peer_gone_ = true;
      return;
    }
    if (script.close_after) return;
  }
  // The loop ends when read_request fails, because the client closed or a read failed; outside
  // shutdown that counts as the peer going away.
  std::lock_guard lock(mutex_);
  if (!stopping_) peer_gone_ = true;
}

// Reads one request head and its content-length body; what follows stays in `buffer`.
bool HttpServer::read_request(Socket socket, std::string& buffer, HttpRequest& request) {
  char chunk[16384];
  auto receive = [&] {
    const std::ptrdiff_t n = receive_some(socket, chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!receive()) return false;
  }
  // The head keeps the last header line's CRLF but drops the blank line. For "GET / HTTP/1.1\r\nA:
  // b\r\n\r\n", end is 20, so head is the first 22 bytes and 24 bytes are erased.
  request.head = buffer.substr(0, end + 2);
  buffer.erase(0, end + 4);

  const std::size_t line_end = request.head.find("\r\n");
  const std::string first = request.head.substr(0, line_end);
  const std::size_t sp1 = first.find(' ');
  const std::size_t sp2 = first.find(' ', sp1 + 1);
  request.method = first.substr(0, sp1);
  if (sp1 != std::string::npos) request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  for (std::size_t at = line_end + 2; at < request.head.size();) {
    const std::size_t next = request.head.find("\r\n", at);
    const std::string line = request.head.substr(at, next - at);
    at = next + 2;
    const std::size_t colon = line.find(':');
    // Lines without a colon are skipped.
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' ') == std::string::npos ? value.size() : value.find_first_not_of(' '));
    request.headers.emplace_back(line.substr(0, colon), std::move(value));
  }

  std::size_t length = 0;
  // When content-length repeats, the last value counts; with none, the length stays 0 and the body
  // is empty.
  for (const auto& v : request.values("content-length")) length = std::stoul(v);
  while (buffer.size() < length) {
    if (!receive()) return false;
  }
  request.body = buffer.substr(0, length);
  buffer.erase(0, length);
  request.at = std::chrono::steady_clock::now();
  return true;
}

bool HttpServer::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // The predicate lets the destructor's notify_all end the wait at once; a zero delay skips
  // waiting but still reports a stop.
  if (delay > std::chrono::milliseconds(0)) stopped_.wait_for(lock, delay, [this] { return stopping_; });
  return !stopping_;
}

}  // namespace kivtest
