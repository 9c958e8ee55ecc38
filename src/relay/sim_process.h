// kiv-sim as a child process for tests: started with the given flags, its
// start-up lines read until "ready", stopped (SIGTERM, then SIGKILL) when the
// object is dropped. Control calls go through the program's own relay client.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "relay/relay_client.h"

extern char** environ;

class SimProcess {
 public:
  static bool available() { return std::filesystem::exists(KIV_SIM_BIN); }

  explicit SimProcess(std::vector<std::string> flags = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {KIV_SIM_BIN, "--port", "0"};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (::posix_spawn(&pid_, KIV_SIM_BIN, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The read end stays open for the sim's life, so its writes never hit a closed pipe.
    out_fd_ = out[0];
    read_start_lines(out_fd_);
  }
  ~SimProcess() {
    if (out_fd_ >= 0) ::close(out_fd_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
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
  void read_start_lines(int fd) {
    std::string buffer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char chunk[512];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (line == "ready") ready_ = true;
        auto space = line.find(' ');
        if (space != std::string::npos) lines_[line.substr(0, space)] = line.substr(space + 1);
      }
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool ready_ = false;
  std::map<std::string, std::string> lines_;
};
