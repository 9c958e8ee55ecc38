/*
 * Implements waiting on the proxy's stop notification, the construction of ProxyState from its
 * settings and runtime executors, and the coroutine that ends once a stop is notified.
 */
#include "proxy/proxy_state.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/client.h"

// as_tuple hands a receive error, such as a cancelled channel, back as a value, so the wait ends
// without throwing.
boost::asio::awaitable<void> StopNotification::wait() {
  (void)co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
}

ProxyState::ProxyState(AppEnv env, std::string api_base_url, Secret key, std::string fingerprint_text,
                       ModelApiClient client, std::uint16_t listen_port, boost::asio::any_io_executor io,
                       boost::asio::thread_pool::executor_type pool)
    : app_env(std::move(env)),
      api_base_url(std::move(api_base_url)),
      local_key(std::move(key)),
      fingerprint(std::move(fingerprint_text)),
      api_client(std::move(client)),
      in_flight(std::make_shared<std::atomic<std::uint64_t>>(0)),
      stop_signal(io),
      port(listen_port),
      executor(std::move(io)),
      blocking(std::move(pool)) {}

ProxyState::~ProxyState() = default;

// The shared_ptr parameter lives in the coroutine frame, keeping the state alive for as long as
// the wait lasts.
boost::asio::awaitable<void> shutdown_signal(std::shared_ptr<ProxyState> state) { co_await state->stop_signal.wait(); }
