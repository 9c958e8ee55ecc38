// The local proxy: `kiv proxy` (run_proxy_command), its asynchronous body
// (run_proxy) and the state every request handler and background task shares
// (ProxyState).
//
// Runtime: two io threads, each running an io_context of its own, and one
// thread_pool for blocking jobs (credential fetches, key-store reads).
// Connections are dealt to the io contexts in turn at accept; a connection's
// whole life (gate, forwarding, upstream, answer) runs on its context, so it
// needs no strand and never hops between threads. Its requests are served
// one after another.
//
// How a `/v1/` request reaches the forwarding (the seam):
//   - The session reads the request header only (proxy/exchange.h:
//     RequestHeadParser, header limit 64 KiB, no body limit, no body read),
//     then the gate (proxy/gate.h) checks host, origin and local key. The
//     connection's read buffer holds at most 1 MiB: a read that would need
//     more (endless chunk framing) fails with http::error::buffer_overflow.
//   - For a path under "/v1/" the session calls, on the connection's context,
//       boost::asio::awaitable<bool> forward_request(std::shared_ptr<ProxyState> state,
//                                                    ProxyExchange exchange);
//     declared in proxy/forward.h. It reads the body itself (it may move the
//     parser into a parser of another body type), writes the whole answer on
//     exchange.stream (header first, then chunks; each co_await of a write is
//     the back-pressure), and returns true when the connection may serve
//     another request (body fully read, answer fully written, keep-alive).
//     It must not throw; an exception ends the connection.
//   - Error answers: json_error_response (proxy/error_answer.h) gives status,
//     headers and body; the forwarding writes them (without a length).
//   - The upstream client: state->upstream, built by run_proxy from
//     state->api_client; its transfers run on the connection's context.
//   - Blocking jobs: co_await run_blocking(state->blocking, fn, args...)
//     (proxy/blocking_job.h), which also holds the GCC 12 workaround.
//   - Background tasks: the prefetch (proxy/prefetch.h, when the run
//     context's prefetch is on) and the update watcher (proxy/update_watcher.h)
//     run on the first io context as proxy/background_tasks.h says; run_proxy
//     returns only once both have ended.
//
// Thread safety: ProxyState's fields are fixed after construction except
// in_flight (atomic), credential_cache (its mutex), stop_signal (safe from any
// thread) and stopping (atomic).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_env.h"
#include "error.h"
#include "proxy/credential_cache.h"
#include "proxy/trust.h"
#include "proxy/update_watcher.h"
#include "secret.h"

class HttpClient;
struct Config;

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

struct ProxyState {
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

// What serving ends with: nothing (stopped, or the port was taken), or the run
// context to start the updated executable with.
using ProxyOutcome = std::optional<AppEnv>;

// The runtime that run_proxy runs on. Each executor of `io` belongs to an
// io_context that one thread runs; connections are dealt to them in turn.
// `executor` runs the listener and the background tasks (the first of `io`
// in the proxy); with `io` empty, connections run on it too, and it must then
// be run by one thread. `stop_signals`, when given, is a signal set (SIGTERM,
// SIGINT) whose signals stop the proxy as /kiv/stop does.
struct ProxyRuntime {
  boost::asio::any_io_executor executor;
  boost::asio::thread_pool::executor_type blocking;
  std::vector<boost::asio::any_io_executor> io = {};
  UpdateCheck update_check = {};  // the update watcher's daily check (none: the watcher only watches)
  boost::asio::signal_set* stop_signals = nullptr;
};

boost::asio::awaitable<Result<ProxyOutcome>> run_proxy(ProxyRuntime runtime, AppEnv env, Config config,
                                                       Secret local_key, std::string fingerprint);

// run_proxy on the proxy's runtime: two io threads, each running an
// io_context of its own, and a pool for blocking jobs; with stop_on_signals,
// SIGTERM and SIGINT stop it (not on Windows). When serving has ended and the
// io threads are joined, `ended` (when given) is called on this thread with
// the result; then the runtime is destroyed, everything of the second context
// before the first, and the result returned.
Result<ProxyOutcome> serve_proxy(AppEnv env, Config config, Secret key, std::string fingerprint,
                                 UpdateCheck update_check,
                                 const std::function<void(const Result<ProxyOutcome>&)>& ended, bool stop_on_signals);

// Starts the updated executable in the stopped proxy's place (start_updated_proxy).
using StartUpdated = std::function<Result<>(const std::filesystem::path& exe)>;

// `kiv proxy`: serves in the foreground until stopped; prints nothing. When
// the update watcher stopped it, starts the updated executable as soon as
// serving has ended and the port is free, before the runtime is torn down,
// and that start's result is the command's.
Result<> run_proxy_command(AppEnv env, UpdateCheck update_check, StartUpdated start_updated);
