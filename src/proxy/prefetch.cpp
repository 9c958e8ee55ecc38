/*
 * Runs the next-period credential prefetch while the proxy runs. A coroutine loop reads the stored
 * plan on the blocking pool, works out the cycle, sleeps a random part of the time left, runs the
 * fetch job on the pool, then sleeps until just past the next period boundary. read_plan and
 * run_job swallow any exception from their jobs, so a failure only costs this period's attempt.
 * The job rechecks the target period, takes token.lock and skips the fetch when a next credential
 * is already stored.
 */
#include "proxy/prefetch.h"

#include <algorithm>
#include <bit>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "config/config.h"
#include "keystore/keystore.h"
#include "platform/files.h"
#include "proxy/blocking_job.h"
#include "relay/credential_cache.h"
#include "relay/issuance.h"
#include "relay/token_lock.h"

namespace asio = boost::asio;

namespace {

// How long the loop waits, in seconds, before it tries again to read the plan when none could be
// read.
constexpr std::uint64_t kUnknownPlanWait = 300;

// False when the proxy is stopping.
asio::awaitable<bool> sleep_seconds(TaskStop& stop, std::uint64_t seconds) {
  // Capping at 2^40 seconds keeps the cast to signed 64-bit seconds from overflowing for any drawn
  // delay.
  return stop.sleep(std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, 1ULL << 40))));
}

std::optional<CredentialPlan> plan_job(AppEnv env) { return cached_credential_plan(env); }

Result<bool> fetch_job(AppEnv env, std::uint32_t target, CredentialPlan plan) {
  return prefetch_next_credential_job(env, target, plan);
}

// The plan of the stored day-credential, read on the blocking pool; none
// also when the job itself failed.
asio::awaitable<std::optional<CredentialPlan>> read_plan(const AppEnv& env, asio::thread_pool::executor_type blocking) {
  try {
    // The blocking job gets clone_app_env(env) by value instead of a reference to the coroutine's
    // env.
    co_return co_await run_blocking(blocking, plan_job, clone_app_env(env));
  } catch (...) {
    co_return std::nullopt;
  }
}

asio::awaitable<void> run_job(const AppEnv& env, asio::thread_pool::executor_type blocking, std::uint32_t target,
                              CredentialPlan plan) {
  // The job's result and any exception are dropped; the loop goes on to the next period either
  // way.
  try {
    (void)co_await run_blocking(blocking, fetch_job, clone_app_env(env), target, plan);
  } catch (...) {
  }
}

}  // namespace

PrefetchCycle prefetch_cycle(std::uint64_t now, CredentialPlan plan) {
  PrefetchCycle cycle;
  // The Day plan is the hourly one. Example for a daily plan at midnight plus 1000 s: remaining =
  // 86400 - 900 - 1000 = 84500 and target = day + 1. At 3400 s into an hour: 3600 - 300 - 3400 =
  // -100, so no fetch.
  const bool hourly = plan == CredentialPlan::Day;
  cycle.period = period_length(plan);
  cycle.margin = hourly ? 300 : 900;
  cycle.remaining = static_cast<std::int64_t>(cycle.period) - static_cast<std::int64_t>(cycle.margin) -
                    static_cast<std::int64_t>(now % cycle.period);
  cycle.target = static_cast<std::uint32_t>(now / cycle.period) + 1;
  return cycle;
}

std::uint64_t draw_prefetch_delay(std::uint64_t remaining, const std::function<std::uint64_t()>& random64) {
  // remaining must be at least 1, because countl_zero(0) is 64 and would make the shift undefined;
  // the task only calls this when cycle.remaining > 0. Example for remaining 3: zone = (3 << 62) -
  // 1. Drawing 2^63 gives a product of 2^64 + 2^63, so the low word 2^63 is within the zone and
  // the high word 1 is the delay.
  const std::uint64_t zone = (remaining << std::countl_zero(remaining)) - 1;
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(random64()) * remaining;
    if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::uint64_t>(product >> 64);
  }
}

// The extra 5 s lands the next read after the boundary. Example: daily plan, midnight plus 1000
// gives 86400 - 1000 + 5 = 85405.
std::uint64_t seconds_to_next_period(std::uint64_t now, std::uint64_t period) { return period - now % period + 5; }

asio::awaitable<void> prefetch_next_credential_task(AppEnv env, asio::thread_pool::executor_type blocking,
                                                    std::shared_ptr<TaskStop> stop) {
  for (;;) {
    // now is read before the plan, so the cycle uses the time at the start of the loop.
    const std::uint64_t now = now_secs(env);
    std::optional<CredentialPlan> plan = co_await read_plan(env, blocking);
    // read_plan doesn't watch stop, so a stop requested while it ran is checked here.
    if (stop->requested()) co_return;
    if (!plan) {
      if (!co_await sleep_seconds(*stop, kUnknownPlanWait)) co_return;
      continue;
    }
    const PrefetchCycle cycle = prefetch_cycle(now, *plan);
    if (cycle.remaining > 0) {
      // A failing random source gives a delay of 0, which only makes the fetch early.
      const std::uint64_t delay = draw_prefetch_delay(static_cast<std::uint64_t>(cycle.remaining), os_random64);
      if (!co_await sleep_seconds(*stop, delay)) co_return;
      co_await run_job(env, blocking, cycle.target, *plan);
    }
    // The time is read again because the delay and the job took time; the period length comes from
    // this cycle's plan.
    if (!co_await sleep_seconds(*stop, seconds_to_next_period(now_secs(env), cycle.period))) co_return;
  }
}

Result<bool> prefetch_next_credential_job(const AppEnv& env, std::uint32_t target, CredentialPlan plan) {
  // period_number_at(..., 1) is the number of the period after now. If it no longer equals target,
  // for example after the computer slept, there is nothing to do.
  if (period_number_at(now_secs(env), plan, 1) != target) return false;
  std::optional<Config> config = KIV_TRY(load_config(env.config_dir));
  if (!config) return AppError::not_paired();
  // The lock is held from the stored-credential check through the store, so the check and the
  // write see the same state.
  TokenLock lock = KIV_TRY(lock_token_file(env.config_dir));
  std::optional<Secret> stored = KIV_TRY(cached_credential(env, kNextDayCredentialSecret, 1));
  if (stored) return false;
  IssuedCredential issued = KIV_TRY(fetch_credential(env, *config, 1));
  // A different period number means the relay now issues credentials on another plan, so nothing
  // is stored.
  if (issued.period_number != target) return false;
  KIV_TRY(store_fetched_credential(env, kNextDayCredentialSecret, issued));
  return true;
}
