// The next-period credential prefetch. While the proxy runs, a task on its
// io_context fetches the next period's credential at a random moment of the
// current period (before its last M seconds) and stores it as
// next-day-credential, so that the first request of the new period only has
// to promote it. At most one attempt per period; every failure is dropped
// silently. The blocking parts (key store, token.lock, relay) run on the
// blocking pool, never on the io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "config/app_env.h"
#include "error.h"
#include "proto/credential.h"
#include "proxy/background_tasks.h"

// One cycle's arithmetic, from now and the plan of the stored day-credential.
struct PrefetchCycle {
  std::uint64_t period = 0;    // P: 3600 for the hourly trial, else 86400
  std::uint64_t margin = 0;    // M: 300 for the hourly trial, else 900
  std::int64_t remaining = 0;  // P - M - (now mod P); no fetch when 0 or less
  std::uint32_t target = 0;    // floor(now / P) + 1 (low 32 bits, wrapping)
};
PrefetchCycle prefetch_cycle(std::uint64_t now, CredentialPlan plan);

// A whole number of seconds drawn uniformly from 0 to remaining - 1, from
// 64-bit random numbers (little-endian bytes of the OS source), rejecting the
// few that would bias the draw. `remaining` must be at least 1.
std::uint64_t draw_prefetch_delay(std::uint64_t remaining, const std::function<std::uint64_t()>& random64);

// The sleep that ends 5 seconds after the next period boundary.
std::uint64_t seconds_to_next_period(std::uint64_t now, std::uint64_t period);

// Loops until the proxy stops: reads the plan, waits the drawn delay, runs
// the job, waits for the next period. Ends at its next wait once `stop` is
// requested; a job already running is finished first.
boost::asio::awaitable<void> prefetch_next_credential_task(AppEnv env, boost::asio::thread_pool::executor_type blocking,
                                                           std::shared_ptr<TaskStop> stop);

// Fetches and stores the credential of period `target` as next-day-credential
// under token.lock. False when there is nothing to do: the target period is
// no longer the next one, the credential is already stored, or the relay gave
// one of another period (the plan changed). NotPaired, with nothing stored,
// when the device key went or changed during the fetch (store_fetched_credential).
Result<bool> prefetch_next_credential_job(const AppEnv& env, std::uint32_t target, CredentialPlan plan);
