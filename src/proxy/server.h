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
// The shared state itself is proxy/proxy_state.h.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_env.h"
#include "error.h"
#include "proxy/background_tasks.h"
#include "proxy/proxy_state.h"
#include "proxy/update_watcher.h"
#include "secret.h"

struct Config;

// What serving ends with: nothing (stopped, or the port was taken), or the run
// context to start the updated executable with.
using ProxyOutcome = std::optional<AppEnv>;

// Starts the updated executable in place of a proxy that the update watcher
// stopped: called on the first io context as soon as the listener is closed
// (the port free), before the connections are drained and the background
// jobs end, with the proxy's run context.
using HandOver = std::function<void(const AppEnv& env)>;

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
  HandOver hand_over = {};  // none: an update just ends serving
};

// Arms the watch of every request that has waited a while (proxy/harness_watch.h),
// every kHarnessSweepInterval until stopped.
boost::asio::awaitable<void> sweep_harness_watches(std::shared_ptr<ProxyState> state, std::shared_ptr<TaskStop> stop);

boost::asio::awaitable<Result<ProxyOutcome>> run_proxy(ProxyRuntime runtime, AppEnv env, Config config,
                                                       Secret local_key, std::string fingerprint);

// run_proxy on the proxy's runtime: two io threads, each running an
// io_context of its own, and a pool for blocking jobs; with stop_on_signals,
// SIGTERM and SIGINT stop it (not on Windows). `hand_over` as ProxyRuntime
// has it. When serving has ended and the io threads are joined, the runtime
// is destroyed, everything of the second context before the first, and the
// result returned.
Result<ProxyOutcome> serve_proxy(AppEnv env, Config config, Secret key, std::string fingerprint,
                                 UpdateCheck update_check, HandOver hand_over, bool stop_on_signals);

// Starts the updated executable in the stopped proxy's place, given the
// proxy's run context (whose exe_path is the updated executable).
using StartUpdated = std::function<Result<>(const AppEnv& env)>;

// `kiv proxy`: serves in the foreground until stopped; prints nothing. When
// the update watcher stopped it, starts the updated executable as soon as the
// port is free (the hand-over), and that start's result is the command's.
Result<> run_proxy_command(AppEnv env, UpdateCheck update_check, StartUpdated start_updated);
