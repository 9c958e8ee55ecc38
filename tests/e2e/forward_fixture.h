// End-to-end set-up for the forwarding and token tests: kiv-sim on loopback,
// a computer paired with it in a temporary folder (file key store, a free
// proxy port), the built `kiv` run against it, and a raw HTTP client that
// records when each piece of a streamed answer arrives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "exit_status.h"
#include "testing/ports.h"
#include "testing/process.h"
#include "testing/sockets.h"
#include "testing/temp_dir.h"
#include "text.h"

namespace e2e {

// The process that listens on 127.0.0.1:port, from /proc; 0 when none.
inline int listener_pid(std::uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream tcp("/proc/net/tcp");
  std::string line, inode;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (address == local && state == "0A") break;
    inode.clear();
  }
  if (inode.empty()) return 0;
  const std::string wanted = "socket:[" + inode + "]";
  for (const auto& process : std::filesystem::directory_iterator("/proc")) {
    const std::string name = path_text(process.path().filename());
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", ec)) {
      std::error_code link_error;
      if (path_text(std::filesystem::read_symlink(fd.path(), link_error)) == wanted) return std::stoi(name);
    }
  }
  return 0;
}

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;                                          // de-chunked
  bool complete = false;                                     // the body ended as framed
  // When each server-sent event (a block ending in a blank line) arrived.
  std::vector<std::chrono::steady_clock::time_point> event_times;

  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (n == name) out.push_back(v);
    }
    return out;
  }
};

struct HttpRequest {
  std::string method = "POST";
  std::string target = "/v1/messages";
  std::vector<std::string> headers;  // full lines, "Name: value"
  std::string body;
  // Called after each read with the body so far; false hangs up at once.
  std::function<bool(const std::string&)> keep_reading;
};

// One request on a fresh connection ("connection: close"), read to the end.
inline HttpAnswer http_call(std::uint16_t port, const HttpRequest& request) {
  HttpAnswer answer;
  const kivtest::Socket socket = kivtest::connect_loopback(port, std::chrono::seconds(30));
  if (socket == kivtest::kNoSocket) return answer;
  std::string head = request.method + " " + request.target + " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nconnection: close\r\ncontent-length: " + std::to_string(request.body.size()) + "\r\n";
  for (const auto& line : request.headers) head += line + "\r\n";
  head += "\r\n";
  (void)kivtest::send_all(socket, head + request.body);

  std::string raw;
  std::size_t body_start = std::string::npos;
  bool chunked = false;
  std::size_t parse_at = 0;  // chunked: where the next chunk-size line starts
  char buffer[65536];
  for (;;) {
    const std::ptrdiff_t n = kivtest::receive_some(socket, buffer);
    if (n <= 0) break;
    const auto now = std::chrono::steady_clock::now();
    raw.append(buffer, static_cast<std::size_t>(n));
    if (body_start == std::string::npos) {
      auto end = raw.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_start = end + 4;
      parse_at = body_start;
      std::size_t line_end = raw.find("\r\n");
      answer.status = std::stoi(raw.substr(9, 3));
      for (std::size_t at = line_end + 2; at < end;) {
        std::size_t next = raw.find("\r\n", at);
        std::string line = raw.substr(at, next - at);
        at = next + 2;
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        answer.headers.emplace_back(name, value);
      }
      chunked = !answer.values("transfer-encoding").empty();
    }
    if (chunked) {
      for (;;) {
        auto line_end = raw.find("\r\n", parse_at);
        if (line_end == std::string::npos) break;
        std::size_t size = std::stoul(raw.substr(parse_at, line_end - parse_at), nullptr, 16);
        if (raw.size() < line_end + 2 + size + 2) break;
        if (size == 0) {
          answer.complete = true;
          break;
        }
        answer.body += raw.substr(line_end + 2, size);
        parse_at = line_end + 2 + size + 2;
      }
    } else {
      answer.body = raw.substr(body_start);
    }
    std::size_t events = 0;
    for (std::size_t at = answer.body.find("\n\n"); at != std::string::npos; at = answer.body.find("\n\n", at + 2)) {
      ++events;
    }
    while (answer.event_times.size() < events) answer.event_times.push_back(now);
    if (answer.complete) break;
    if (request.keep_reading && !request.keep_reading(answer.body)) break;
  }
  if (!chunked && body_start != std::string::npos) {
    auto length = answer.values("content-length");
    answer.complete = length.empty() || answer.body.size() == std::stoul(length.front());
  }
  kivtest::close_socket(socket);
  return answer;
}

// kiv-sim and a computer paired with it.
class SimComputer {
 public:
  explicit SimComputer(std::vector<std::string> sim_args = {}) : port_(kivtest::free_port()) {
    std::vector<std::string> args{"--port", "0"};
    args.insert(args.end(), sim_args.begin(), sim_args.end());
    sim_ = std::make_unique<kivtest::BackgroundProcess>(KIV_SIM_BIN, args);
    for (;;) {
      auto line = sim_->wait_for_line(std::chrono::seconds(20));
      if (!line || *line == "ready") break;
      if (line->starts_with("url ")) sim_url_ = line->substr(4);
      if (line->starts_with("pairing-code ")) code_ = line->substr(13);
    }
    sim_port_ = static_cast<std::uint16_t>(std::stoi(sim_url_.substr(sim_url_.rfind(':') + 1)));
    options_.env = {
        {"KIV_CONFIG_DIR", path_text(dir_.path() / "config")},
        {"KIV_KEYSTORE", "file"},
        {"KIV_PROXY_PORT", std::to_string(port_)},
        {"HOME", path_text(dir_.path() / "home")},
        {"XDG_CONFIG_HOME", path_text(dir_.path() / "xdg")},
        {"KIV_OPEN_BROWSER", "0"},
        {"KIV_AUTO_UPDATE", "0"},
        {"KIV_PREFETCH", std::nullopt},  // the prefetch on, as users have it
        // A sanitizer build on a loaded machine can take longer than 5 s to
        // start a proxy: commands wait for up to 20 s here.
        {"KIV_TEST_START_PROBES", "200"},
        {"KIV_RELAY_URL", std::nullopt},
        {"KIV_API_URL", std::nullopt},
        {"http_proxy", std::nullopt},
        {"https_proxy", std::nullopt},
        {"HTTP_PROXY", std::nullopt},
        {"HTTPS_PROXY", std::nullopt},
        {"ALL_PROXY", std::nullopt},
    };
  }
  ~SimComputer() {
    if (!key_.empty()) http_call(port_, {"POST", "/kiv/stop", {"authorization: Bearer " + key_}, "", {}});
    http_call(sim_port_, {"POST", "/sim/shutdown", {}, "", {}});
    sim_->stop();
  }
  SimComputer(const SimComputer&) = delete;
  SimComputer& operator=(const SimComputer&) = delete;

  kivtest::ProcessResult kiv(const std::vector<std::string>& args) {
    return kivtest::run_process(KIV_BIN, args, options_);
  }
  // Pairs with the sim's first code; the model API is the sim too.
  bool pair() {
    auto r = kiv({"pair", code_, "--relay", sim_url_, "--api", sim_url_});
    EXPECT_TRUE(e2e::exited_with(r, 0));
    return r.exit_code == 0;
  }
  // `kiv token`; remembers the printed key for the requests and the final stop.
  kivtest::ProcessResult token() {
    auto r = kiv({"token"});
    if (r.exit_code == 0 && r.out.ends_with("\n")) key_ = r.out.substr(0, r.out.size() - 1);
    return r;
  }
  // A request to the proxy with the local key.
  HttpAnswer proxy(HttpRequest request) {
    request.headers.push_back("x-api-key: " + key_);
    return http_call(port_, request);
  }
  // A control call to kiv-sim: POST with a JSON body, or GET without one.
  std::string sim(const std::string& method, const std::string& target, const std::string& json = "") {
    return http_call(sim_port_, {method, target, {"content-type: application/json"}, json, {}}).body;
  }
  // How many requests the sim has seen on `path`.
  int count(const std::string& path) {
    std::string counts = sim("GET", "/sim/counts");
    auto at = counts.find("\"" + path + "\":");
    if (at == std::string::npos) return 0;
    return std::stoi(counts.substr(at + path.size() + 3));
  }

  std::uint16_t port() const { return port_; }
  const std::string& sim_url() const { return sim_url_; }
  const std::string& key() const { return key_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  kivtest::ProcessOptions& options() { return options_; }

 private:
  kivtest::TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<kivtest::BackgroundProcess> sim_;
  std::string sim_url_;
  std::uint16_t sim_port_ = 0;
  std::string code_;
  std::string key_;
  kivtest::ProcessOptions options_;
};

}  // namespace e2e
