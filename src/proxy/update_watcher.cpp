#include "proxy/update_watcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <optional>

#include "kiv_version.h"
#include "platform/file_times.h"
#include "proxy/blocking_job.h"
#include "proxy/proxy_state.h"

#ifndef KIV_RELEASE_BUILD
#error "KIV_RELEASE_BUILD comes from kiv_version.h"
#endif

namespace asio = boost::asio;

namespace {

void check_job(UpdateCheck check, AppEnv env) {
  if (check) check(env);
}

// The check on the blocking pool; a job that throws is ignored like one that fails.
asio::awaitable<void> run_check(const ProxyState& state, const UpdateCheck& check) {
  try {
    co_await run_blocking(state.blocking, check_job, check, clone_app_env(state.app_env));
  } catch (...) {
  }
}

[[maybe_unused]] std::optional<std::chrono::milliseconds> test_period(const AppEnv& env, std::string_view name) {
  const std::optional<std::string_view> text = env_var(env, name);
  if (!text) return std::nullopt;
  std::uint32_t millis = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), millis);
  if (ec != std::errc() || end != text->data() + text->size() || millis == 0) return std::nullopt;
  return std::chrono::milliseconds(millis);
}

}  // namespace

UpdateWatchTimes update_watch_times([[maybe_unused]] const AppEnv& env) {
  UpdateWatchTimes times;
#if !KIV_RELEASE_BUILD
  if (auto period = test_period(env, "KIV_TEST_UPDATE_CHECK_MS")) times.check_period = *period;
  if (auto step = test_period(env, "KIV_TEST_UPDATE_DRAIN_MS")) times.drain_step = *step;
#endif
  return times;
}

asio::awaitable<void> watch_for_update(std::shared_ptr<ProxyState> state, UpdateCheck check, UpdateWatchTimes times,
                                       std::shared_ptr<TaskStop> stop) {
  const std::optional<FileTime> started_at = file_modified_time(state->app_env.exe_path);
  for (;;) {
    if (!co_await stop->sleep(times.check_period)) co_return;
    co_await run_check(*state, check);
    if (stop->requested()) co_return;
    // Without a first time stamp no change can be seen; the check still runs.
    if (!started_at) continue;
    const std::optional<FileTime> now = file_modified_time(state->app_env.exe_path);
    if (!now || *now != *started_at) break;
  }
  // Requests that start after a zero was read are served to their end by the
  // server's graceful stop.
  while (state->in_flight->load() != 0) {
    if (!co_await stop->sleep(times.drain_step)) co_return;
  }
  state->stopping.store(true);
  state->stop_signal.notify();
}
