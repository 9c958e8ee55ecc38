// kiv-sim as a child process for tests (kiv-sim.exe in the Windows build):
// started with the given flags, its start-up lines read until "ready",
// stopped when the object is dropped (SIGTERM, then SIGKILL; on Windows the
// process runner terminates it, which kiv-sim, keeping nothing, allows).
// Control calls go through the program's own relay client.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "relay/relay_client.h"
#include "testing/process.h"

class SimProcess {
 public:
  static bool available() { return std::filesystem::exists(KIV_SIM_BIN); }

  explicit SimProcess(std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {"--port", "0"};
    args.insert(args.end(), flags.begin(), flags.end());
    try {
      process_ = std::make_unique<kivtest::BackgroundProcess>(KIV_SIM_BIN, args);
    } catch (const std::exception&) {
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready_ && std::chrono::steady_clock::now() < deadline) {
      auto line = process_->wait_for_line(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      if (*line == "ready") ready_ = true;
      auto space = line->find(' ');
      if (space != std::string::npos) lines_[line->substr(0, space)] = line->substr(space + 1);
    }
  }
  ~SimProcess() {
    if (process_) process_->stop(SIGTERM, std::chrono::seconds(2));
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  bool ready() const { return ready_; }
  const std::string& url() const { return lines_.at("url"); }
  // The plain-HTTP control address: the main one, or url-plain with TLS.
  std::string control_url() const { return lines_.count("url-plain") ? lines_.at("url-plain") : url(); }
  const std::string& pairing_code() const { return lines_.at("pairing-code"); }

  // A control call; the answer's body, or "" when the call failed.
  std::string control(HttpMethod method, std::string_view path, std::string_view body = "") const {
    auto client = relay_client(control_url(), std::chrono::seconds(10));
    if (!client) return "";
    auto answer = relay_execute(*client, method, path, body, std::nullopt);
    return answer && answer->status / 100 == 2 ? answer->body : "";
  }
  std::string post(std::string_view path, std::string_view body = "{}") const {
    return control(HttpMethod::Post, path, body);
  }
  std::string get(std::string_view path) const { return control(HttpMethod::Get, path); }

  // The count of requests on one path, from /sim/counts.
  int count(const std::string& path) const {
    std::string counts = get("/sim/counts");
    auto at = counts.find("\"" + path + "\":");
    return at == std::string::npos ? 0 : std::stoi(counts.substr(at + path.size() + 3));
  }

 private:
  std::unique_ptr<kivtest::BackgroundProcess> process_;
  bool ready_ = false;
  std::map<std::string, std::string> lines_;
};
