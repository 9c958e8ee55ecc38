#include "proxy/credential_fetch.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "config/app_env.h"
#include "proxy/blocking_job.h"
#include "proxy/harness_watch.h"
#include "proxy/proxy_state.h"
#include "relay/account_page.h"
#include "relay/credential_cache.h"
#include "relay/issuance.h"

namespace asio = boost::asio;

// One request's wait for the running fetch, woken by the fetch's end (from
// any thread) or by its harness going.
struct CredentialFetches::Waiter {
  explicit Waiter(asio::any_io_executor executor) : woken(std::move(executor), 1) {}
  void wake() { (void)woken.try_send(boost::system::error_code{}); }
  asio::experimental::concurrent_channel<void(boost::system::error_code)> woken;
  std::optional<FetchOutcome> outcome;  // set under the fetches' mutex before the wake
};

namespace {

// Whether a cached token is of the current period. It was parsed once when it
// was stored: the common request only compares periods.
bool is_current(const ProxyState& state, const CachedCredential& cached) {
  const auto& period = cached.period;
  return period && period->second == period_number_at(now_secs(state.app_env), period->first, 0);
}

// On the blocking pool: the credential, and the Account page when the device was removed.
Result<Secret> credential_job(AppEnv env, std::shared_ptr<const CachedCredential> refused) {
  Result<Secret> credential =
      refused ? current_credential(env, true, refused->token.view()) : current_credential(env, false);
  if (!credential) open_account_page_if_removed(env, credential.error());
  return credential;
}

}  // namespace

asio::awaitable<void> CredentialFetches::ended() {
  for (;;) {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mutex_);
      if (!running_) break;
      waiters_.push_back(waiter);
    }
    (void)co_await waiter->woken.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> CredentialFetches::run(std::shared_ptr<ProxyState> state,
                                             std::shared_ptr<const CachedCredential> refused) {
  FetchOutcome outcome;
  try {
    Result<Secret> result =
        co_await run_blocking(state->blocking, credential_job, clone_app_env(state->app_env), std::move(refused));
    if (result) {
      outcome.credential = state->credential_cache.replace(result->view());
    } else {
      if (result.error().kind == ErrorKind::NotPaired) state->stop_signal.notify();
      outcome.failure = json_error_response(credential_failure_status(result.error().kind), "authentication_error",
                                            "kiv couldn't get today's credential: " + result.error().text() + ".");
    }
  } catch (...) {
    outcome.failure = internal_error_answer();
  }
  state->credential_fetches.finish(std::move(outcome));
}

void CredentialFetches::finish(FetchOutcome outcome) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    if (outcome.credential) {
      failure_.reset();
    } else {
      failure_ = outcome.failure;
      failed_at_ = std::chrono::steady_clock::now();
    }
    for (const auto& waiter : waiters_) waiter->outcome = outcome;
    woken.swap(waiters_);
  }
  for (const auto& waiter : woken) waiter->wake();
}

CredentialCache::Here current_cached_credential(const ProxyState& state) {
  CredentialCache::Here cached = state.credential_cache.current_here();
  if (!cached.get() || !is_current(state, *cached.get())) cached.release();
  return cached;
}

asio::awaitable<FoundCredential> credential_for_attempt(ProxyState& state, std::optional<std::uint64_t> refused,
                                                        HarnessWatch& watch) {
  CredentialFetches& fetches = state.credential_fetches;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // A round that joins a fetch another request started may bring back the
  // refused credential (that fetch read it from the key store): the next
  // round then starts a forced one, whose outcome is taken as it is.
  for (;;) {
    std::shared_ptr<const CachedCredential> forced_over;
    bool start = false;
    auto waiter = std::make_shared<CredentialFetches::Waiter>(executor);
    {
      std::lock_guard lock(fetches.mutex_);
      std::shared_ptr<const CachedCredential> cached = state.credential_cache.current();
      const bool current = cached && is_current(state, *cached);
      if (current && (!refused || cached->serial != *refused)) co_return cached;
      if (!fetches.running_) {
        if (fetches.failure_ && std::chrono::steady_clock::now() - fetches.failed_at_ < kFailedFetchHold) {
          co_return std::unexpected(*fetches.failure_);
        }
        fetches.running_ = true;
        start = true;
        // Still the refused one: only a forced fetch gives another.
        if (current && refused) forced_over = cached;
      }
      fetches.waiters_.push_back(waiter);
    }
    if (start) {
      try {
        asio::co_spawn(executor, CredentialFetches::run(state.shared_from_this(), std::move(forced_over)),
                       asio::detached);
      } catch (...) {
        fetches.finish(FetchOutcome{nullptr, internal_error_answer()});
      }
    }
    watch.on_gone([](void* w) { static_cast<CredentialFetches::Waiter*>(w)->wake(); }, waiter.get());
    (void)co_await waiter->woken.async_receive(asio::as_tuple(asio::use_awaitable));
    watch.on_gone(nullptr, nullptr);
    std::optional<FetchOutcome> outcome;
    {
      std::lock_guard lock(fetches.mutex_);
      outcome = std::move(waiter->outcome);
      // Woken without one, the harness went: this request waits no more; the fetch goes on.
      if (!outcome) std::erase(fetches.waiters_, waiter);
    }
    if (!outcome) co_return std::unexpected(internal_error_answer());
    if (!outcome->credential) co_return std::unexpected(std::move(outcome->failure));
    if (start || !refused || outcome->credential->serial != *refused) co_return std::move(outcome->credential);
  }
}
