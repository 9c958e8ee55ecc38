#include "testing/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kivtest {

std::vector<std::string> HttpRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) out.push_back(v);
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
  return Script{answer_head(status, std::move(lines)), {{std::chrono::milliseconds(0), std::move(body)}}};
}

std::string closing_answer(int status, std::string_view body, std::string_view extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\nconnection: close\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void reset_on_close(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

HttpServer::HttpServer(Handler handler, std::uint16_t port) : handler_(std::move(handler)) { start(port); }
HttpServer::HttpServer(RawHandler handler, std::uint16_t port) : raw_handler_(std::move(handler)) { start(port); }

void HttpServer::start(std::uint16_t port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("the test server couldn't listen on 127.0.0.1:" + std::to_string(port));
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard lock(mutex_);
    for (auto& c : open_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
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
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    for (auto it = open_.begin(); it != open_.end();) {
      if (it->done) {
        it->thread.join();
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
    Connection& connection = open_.emplace_back(Connection{fd, {}});
    connection.thread = std::thread([this, &connection] { serve(connection); });
  }
}

void HttpServer::serve(Connection& connection) {
  if (raw_handler_) {
    raw_handler_(connection.fd);
  } else {
    serve_scripts(connection.fd);
  }
  std::lock_guard lock(mutex_);
  ::close(connection.fd);
  connection.fd = -1;
  connection.done = true;
}

void HttpServer::serve_scripts(int fd) {
  std::string buffer;
  for (;;) {
    HttpRequest request;
    if (!read_request(fd, buffer, request)) break;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const Script script = handler_(request);
    bool sent = send_all(fd, script.head);
    for (auto it = script.pieces.begin(); sent && it != script.pieces.end(); ++it) {
      if (!pause(it->first)) return;
      sent = send_all(fd, it->second);
      if (sent) bytes_written_ += it->second.size();
    }
    if (!sent) {
      std::lock_guard lock(mutex_);
      if (!stopping_) peer_gone_ = true;
      return;
    }
    if (script.close_after) return;
  }
  std::lock_guard lock(mutex_);
  if (!stopping_) peer_gone_ = true;
}

// Reads one request head and its content-length body; what follows stays in `buffer`.
bool HttpServer::read_request(int fd, std::string& buffer, HttpRequest& request) {
  char chunk[16384];
  auto receive = [&] {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!receive()) return false;
  }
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
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' ') == std::string::npos ? value.size() : value.find_first_not_of(' '));
    request.headers.emplace_back(line.substr(0, colon), std::move(value));
  }

  std::size_t length = 0;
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
  if (delay > std::chrono::milliseconds(0)) stopped_.wait_for(lock, delay, [this] { return stopping_; });
  return !stopping_;
}

}  // namespace kivtest
