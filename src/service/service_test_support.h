// Test helpers for the login service: the fixture of a paired computer with
// a command recorder, a stand-in for a running proxy, a folder of stand-in
// programs put first on this process's PATH (shell scripts, so for the
// Linux and macOS tests only), and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "config/app_env.h"
#include "keystore/keystore.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "relay/relay_fixture.h"
#include "testing/environment.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "text.h"

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class StandInPrograms {
 public:
  StandInPrograms() {
    std::filesystem::create_directories(bin());
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    kivtest::set_env("PATH", path_text(bin()) + ":" + old_path_);
  }
  ~StandInPrograms() { kivtest::set_env("PATH", old_path_); }
  StandInPrograms(const StandInPrograms&) = delete;
  StandInPrograms& operator=(const StandInPrograms&) = delete;

  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::filesystem::path folder() const { return dir_.path(); }

  // A shell script named `name` in the folder.
  void add(const std::string& name, const std::string& body) {
    const auto file = bin() / path_from_utf8(name);
    std::ofstream(file) << "#!/bin/sh\n" << body;
    (void)set_file_mode(file, 0755);
  }

 private:
  kivtest::TempDir dir_;
  std::string old_path_;
};

// A stand-in for a running proxy: answers /kiv/health with `fingerprint`
// while `up` holds, and with a plain-text page otherwise.
struct FakeProxy {
  std::atomic<bool> up{true};
  std::string fingerprint = "fp-of-some-build";
  std::function<bool()> up_when;  // when set, decides `up` for each request
  kivtest::HttpServer server{[this](const kivtest::HttpRequest& r) {
    const bool answering = up_when ? up_when() : up.load();
    if (answering && r.head.starts_with("GET /kiv/health ")) {
      return kivtest::Script::closing(kivtest::closing_answer(200, "{\"kiv\":\"" + fingerprint + "\"}"));
    }
    return kivtest::Script::closing(kivtest::closing_answer(404, "nothing here"));
  }};
  std::size_t requests() const { return server.requests().size(); }
};

struct ServiceTest : ::testing::Test {
  kivtest::HttpServer relay{
      [](const kivtest::HttpRequest&) { return kivtest::Script::closing(kivtest::closing_answer(404, "")); }};
  PairedComputer computer{relay.url()};
  AppEnv& env = computer.env;
  std::shared_ptr<CommandRecorder> recorder = std::make_shared<CommandRecorder>();

  ServiceTest() {
    env.exe_path = "/opt/kiv/bin/kiv";
    env.os_kind = OsKind::Linux;
    env.command_recorder = recorder;
    // A port where nothing listens, unless a test puts a FakeProxy there.
    env.env_snapshot["KIV_PROXY_PORT"] = "9";
  }
  void use_port(const FakeProxy& proxy) { env.env_snapshot["KIV_PROXY_PORT"] = std::to_string(proxy.server.port()); }
  std::string url() const { return "http://127.0.0.1:" + std::string(*env_var(env, "KIV_PROXY_PORT")); }
  std::filesystem::path unit() const { return env.home_dir / ".config" / "systemd" / "user" / "kiv-proxy.service"; }
  std::filesystem::path plist() const {
    return env.home_dir / "Library" / "LaunchAgents" / "ai.norvane.kiv-proxy.plist";
  }
  void write_unit() {
    std::filesystem::create_directories(unit().parent_path());
    std::ofstream(unit()) << "[Unit]\n";
  }
};
