// Test fixture: a proxy running in this process on a free port, on the
// program's own runtime (serve_proxy: two I/O threads and a blocking pool),
// with a file key store in a temporary directory and the credential prefetch
// on, as users have it (`prepare` may turn it off). The proxy's result is kept
// once it has stopped and its runtime is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "config/config.h"
#include "proxy/server.h"
#include "proxy/test_http.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"

inline constexpr std::string_view kTestLocalKey = "kiv-local-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
inline constexpr std::string_view kTestFingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

inline Config test_config(std::string api_url = "http://127.0.0.1:9") {
  Config config;
  config.relay_url = "http://127.0.0.1:9";
  config.api_url = std::move(api_url);
  config.device_id = "dev_test";
  config.account_id = "acct_test";
  return config;
}

class RunningProxy {
 public:
  explicit RunningProxy(Config config = test_config(), std::uint16_t port = kivtest::free_port(),
                        std::string_view key = kTestLocalKey, std::map<std::string, std::string> extra_env = {},
                        const std::function<void(AppEnv&)>& prepare = {}, UpdateCheck update_check = {},
                        HandOver hand_over = {})
      : port_(port) {
    AppEnv env;
    env.config_dir = dir_.path();
    env.secrets_path = dir_ / "secrets.json";
    env.keystore = Keystore::file(env.secrets_path);
    env.home_dir = dir_.path();
    env.env_snapshot = std::move(extra_env);
    env.env_snapshot["KIV_PROXY_PORT"] = std::to_string(port_);
    env.prefetch = true;
    if (prepare) prepare(env);  // before the proxy starts: a pairing, a stored credential, a clock
    // As `kiv proxy` runs it, without taking the process's signals.
    runner_ = std::thread([this, env = std::move(env), config = std::move(config), key = std::string(key),
                           check = std::move(update_check), hand_over = std::move(hand_over)]() mutable {
      outcome_.set_value(serve_proxy(std::move(env), std::move(config), Secret(key), std::string(kTestFingerprint),
                                     std::move(check), std::move(hand_over), /*stop_on_signals=*/false));
    });
    result_ = outcome_.get_future();
  }
  ~RunningProxy() {
    if (result_.valid() && result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      (void)test_http::round_trip(port_, stop_request());
    }
    runner_.join();
  }
  RunningProxy(const RunningProxy&) = delete;
  RunningProxy& operator=(const RunningProxy&) = delete;

  std::uint16_t port() const { return port_; }
  bool listening() { return kivtest::wait_until_listening(port_); }
  std::string stop_request() const {
    return "POST /kiv/stop HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port_) + "\r\nauthorization: Bearer " +
           std::string(kTestLocalKey) + "\r\ncontent-length: 0\r\n\r\n";
  }
  // The proxy's result once it has stopped, or none if it still runs after the limit.
  std::optional<Result<ProxyOutcome>> wait_stopped(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

 private:
  std::uint16_t port_;
  kivtest::TempDir dir_{"kiv-proxy-test"};
  std::promise<Result<ProxyOutcome>> outcome_;
  std::future<Result<ProxyOutcome>> result_;
  std::thread runner_;
};
