// The state that every request handler and background task of the running
// proxy shares (ProxyState), and the stop they all answer to.
//
// Thread safety: ProxyState's fields are fixed after construction except
// in_flight (atomic), credential_cache (its mutex), credential_fetches and
// harness_watches (their mutexes), stop_signal (safe from any thread) and
// stopping (atomic).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "config/app_env.h"
#include "proxy/credential_cache.h"
#include "proxy/credential_fetch.h"
#include "proxy/harness_watch.h"
#include "proxy/trust.h"
#include "secret.h"

class HttpClient;

// How long a request body may stall (no byte arriving) before it is answered
// 408 and its connection closed.
inline constexpr std::chrono::seconds kBodyReadTimeout{60};

// A one-permit notification: notify() from any thread; a notification sent
// while nobody waits is stored and ends the next wait at once; several
// notifications before a wait leave one permit.
class StopNotification {
 public:
  explicit StopNotification(boost::asio::any_io_executor executor) : channel_(std::move(executor), 1) {}
  void notify() { (void)channel_.try_send(boost::system::error_code{}); }
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// Made with std::make_shared: a credential fetch that outlives the request
// that started it keeps the state alive (shared_from_this).
struct ProxyState : std::enable_shared_from_this<ProxyState> {
  ProxyState(AppEnv env, std::string api_base_url, Secret local_key, std::string fingerprint, ModelApiClient api_client,
             std::uint16_t port, boost::asio::any_io_executor executor,
             boost::asio::thread_pool::executor_type blocking);
  ~ProxyState();
  ProxyState(const ProxyState&) = delete;
  ProxyState& operator=(const ProxyState&) = delete;

  AppEnv app_env;
  std::string api_base_url;  // config.json's api_url exactly as stored
  Secret local_key;
  std::string fingerprint;
  ModelApiClient api_client;
  std::shared_ptr<std::atomic<std::uint64_t>> in_flight;
  CredentialCache credential_cache;
  CredentialFetches credential_fetches;
  HarnessWatches harness_watches;
  StopNotification stop_signal;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::chrono::milliseconds body_read_timeout = kBodyReadTimeout;

  // The runtime, for handlers and tasks.
  boost::asio::any_io_executor executor;             // the first io context: listener, stop, background tasks
  boost::asio::thread_pool::executor_type blocking;  // the pool for blocking jobs
  std::shared_ptr<HttpClient> upstream;              // null until the forwarding is built in
};

// Completes when the state's stop_signal is notified.
boost::asio::awaitable<void> shutdown_signal(std::shared_ptr<ProxyState> state);
