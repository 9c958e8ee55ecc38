// kiv-sim's own tests: a kiv-sim started for one test, and a raw HTTP client
// (one request per connection, read until the sim closes it) that shows how
// an answer ended as well as what it held.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/process.h"

namespace simtest {

struct Answer {
  int status = 0;                                            // 0: no answer head came
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;                                          // de-chunked
  bool complete = false;                                     // the body ended as framed

  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (n == name) out.push_back(v);
    }
    return out;
  }
};

// An answer that broke off after its head: the status came, the body didn't end as framed.
inline bool cut_short(const Answer& a) { return a.status != 0 && !a.complete; }
// A connection closed before any answer byte.
inline bool got_nothing(const Answer& a) { return a.status == 0 && a.headers.empty() && a.body.empty(); }

// The answer in the bytes a server sent before it closed the connection.
inline Answer parse_answer(const std::string& raw) {
  Answer answer;
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || head_end == std::string::npos) return answer;
  answer.status = std::stoi(raw.substr(9, 3));
  for (std::size_t at = raw.find("\r\n") + 2; at < head_end;) {
    const std::size_t next = raw.find("\r\n", at);
    const std::string line = raw.substr(at, next - at);
    at = next + 2;
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    answer.headers.emplace_back(std::move(name), std::move(value));
  }
  const std::size_t body_start = head_end + 4;
  if (answer.values("transfer-encoding").empty()) {
    answer.body = raw.substr(body_start);
    const auto length = answer.values("content-length");
    answer.complete = length.empty() || answer.body.size() == std::stoul(length.front());
    return answer;
  }
  for (std::size_t at = body_start;;) {
    const std::size_t line_end = raw.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const std::size_t size = std::stoul(raw.substr(at, line_end - at), nullptr, 16);
    if (raw.size() < line_end + 2 + size + 2) break;
    if (size == 0) {
      answer.complete = true;
      break;
    }
    answer.body += raw.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  return answer;
}

// One request to 127.0.0.1:port on a fresh connection ("connection: close").
// `headers` are whole lines, "name: value".
inline Answer http_call(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body = "", const std::vector<std::string>& headers = {}) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return {};
  std::string request = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nconnection: close\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
  for (const std::string& line : headers) request += line + "\r\n";
  request += "\r\n" + body;
  asio::write(socket, asio::buffer(request), ec);
  std::string raw;
  char buffer[65536];
  while (!ec) {
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    raw.append(buffer, n);
  }
  return parse_answer(raw);
}

// kiv-sim started with `flags` after "--port 0", its start-up lines read;
// killed when dropped.
class RunningSim {
 public:
  explicit RunningSim(const std::vector<std::string>& flags = {}, const kivtest::ProcessOptions& options = {}) {
    std::vector<std::string> args{"--port", "0"};
    args.insert(args.end(), flags.begin(), flags.end());
    process_ = std::make_unique<kivtest::BackgroundProcess>(KIV_SIM_BIN, args, options);
    while (auto line = process_->wait_for_line(std::chrono::seconds(60))) {
      if (line->starts_with("url ")) port_ = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
      if (line->starts_with("pairing-code ")) code_ = line->substr(13);
      if (*line == "ready") {
        ready_ = true;
        break;
      }
    }
  }

  bool ready() const { return ready_ && port_ != 0; }
  std::uint16_t port() const { return port_; }
  const std::string& code() const { return code_; }
  kivtest::BackgroundProcess& process() { return *process_; }

  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::vector<std::string>& headers = {}) const {
    return http_call(port_, method, target, body, headers);
  }

 private:
  std::unique_ptr<kivtest::BackgroundProcess> process_;
  std::uint16_t port_ = 0;
  std::string code_;
  bool ready_ = false;
};

}  // namespace simtest
