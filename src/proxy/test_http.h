// Test helper: a blocking raw-socket HTTP client for 127.0.0.1, so tests can
// send exactly the bytes they mean (malformed ones included).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "proto/utf8.h"
#include "testing/sockets.h"
#include "text.h"

namespace test_http {

// One client connection with a receive time-out of 5 s.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : socket_(kivtest::connect_loopback(port, std::chrono::seconds(5))) {}
  ~Connection() {
    if (socket_ != kivtest::kNoSocket) kivtest::close_socket(socket_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return socket_ != kivtest::kNoSocket; }
  bool send(std::string_view bytes) { return kivtest::send_all(socket_, bytes); }
  void finish_sending() { kivtest::shutdown_sending(socket_); }
  // Everything until the server closes (or the time-out); none on a time-out.
  std::optional<std::string> read_to_end() {
    std::string all;
    char chunk[4096];
    for (;;) {
      const std::ptrdiff_t n = kivtest::receive_some(socket_, chunk);
      if (n == 0) return all;
      if (n == kivtest::kReceiveTimedOut) return std::nullopt;
      if (n < 0) return all;
      all.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // One answer with a content-length (or none), read without waiting for the close.
  std::optional<std::string> read_answer() {
    std::string all;
    char chunk[4096];
    for (;;) {
      const std::size_t end = all.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const std::string head = ascii_lower(all.substr(0, end));
        if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
          length = std::stoul(head.substr(at + 17));
        }
        if (all.size() >= end + 4 + length) return all.substr(0, end + 4 + length);
      }
      const std::ptrdiff_t n = kivtest::receive_some(socket_, chunk);
      if (n <= 0) return std::nullopt;
      all.append(chunk, static_cast<std::size_t>(n));
    }
  }
  kivtest::Socket socket() const { return socket_; }

 private:
  kivtest::Socket socket_;
};

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, first value
  std::string body;
};

inline std::optional<Answer> parse_answer(std::string_view raw) {
  const std::size_t end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.") || end == std::string_view::npos || raw.size() < 12) return std::nullopt;
  Answer answer;
  answer.status = std::stoi(std::string(raw.substr(9, 3)));
  std::string_view head = raw.substr(0, end);
  std::size_t line_start = head.find("\r\n");
  while (line_start != std::string_view::npos) {
    const std::size_t next = head.find("\r\n", line_start + 2);
    const std::string_view line =
        head.substr(line_start + 2, next == std::string_view::npos ? head.npos : next - line_start - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      answer.headers.emplace(ascii_lower(line.substr(0, colon)), std::string(trim_white_space(line.substr(colon + 1))));
    }
    line_start = next;
  }
  answer.body = std::string(raw.substr(end + 4));
  return answer;
}

// Sends the bytes, ends the sending side and reads the whole reply.
inline std::optional<std::string> round_trip(std::uint16_t port, std::string_view bytes) {
  Connection connection(port);
  if (!connection.connected() || !connection.send(bytes)) return std::nullopt;
  connection.finish_sending();
  return connection.read_to_end();
}

}  // namespace test_http
