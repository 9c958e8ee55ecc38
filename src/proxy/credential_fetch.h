// The credential a forwarded request goes out with when the proxy's copy is
// missing, of another period, or was just refused by the model API; and the
// proxy's credential fetches, at most one at a time.
//
// Contract:
//   - credential_for_attempt gives the proxy's copy when it is of the current
//     period (and isn't the refused one). Otherwise it waits for the fetch
//     that runs, or starts one: every request that needs a credential while a
//     fetch runs waits for that fetch's outcome (its credential, or its error
//     answer) instead of asking the relay again.
//   - After a refusal a fetch forces a new credential only while the one at
//     hand is still the refused one: a newer one, from another request's
//     fetch in the proxy's copy or from another process in the key store
//     (looked at under token.lock), is used instead. So one refusal of many
//     requests costs one issuance.
//   - A failed fetch's error answer is given at once to the requests that
//     come within kFailedFetchHold of it: a failing relay is asked about once
//     a second, and every request is answered within one fetch and a second.
//   - A fetch runs as a coroutine of its own, on the executor of the request
//     that started it, with its blocking job on the state's pool. A request
//     whose harness goes stops waiting; the fetch goes on for the others.
//     ended() completes once no fetch runs: the proxy's stop waits for it, so
//     nothing of a fetch outlives the runtime.
//
// Thread safety: every member may be called from any thread; the coroutines
// run on the caller's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "proxy/credential_cache.h"
#include "proxy/error_answer.h"

struct ProxyState;
class HarnessWatch;

inline constexpr std::chrono::seconds kFailedFetchHold{1};

// What a fetch ended with: the credential as the proxy now keeps it, or the
// error answer for every request that waited for it.
struct FetchOutcome {
  std::shared_ptr<const CachedCredential> credential;
  ProxyAnswer failure;
};

// The credential for an attempt, or the finished error answer.
using FoundCredential = std::expected<std::shared_ptr<const CachedCredential>, ProxyAnswer>;

class CredentialFetches {
 public:
  struct Waiter;

  CredentialFetches() = default;
  CredentialFetches(const CredentialFetches&) = delete;
  CredentialFetches& operator=(const CredentialFetches&) = delete;

  // Completes once no fetch runs.
  boost::asio::awaitable<void> ended();

 private:
  friend boost::asio::awaitable<FoundCredential> credential_for_attempt(ProxyState& state,
                                                                        std::optional<std::uint64_t> refused,
                                                                        HarnessWatch& watch);
  // One fetch: the job on the pool, then the outcome handed to the waiters.
  // `refused`, when set, is the credential the model API refused: the fetch
  // is then forced.
  static boost::asio::awaitable<void> run(std::shared_ptr<ProxyState> state,
                                          std::shared_ptr<const CachedCredential> refused);
  // Hands the outcome to every waiter and wakes them.
  void finish(FetchOutcome outcome);

  std::mutex mutex_;
  bool running_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::optional<ProxyAnswer> failure_;  // the last fetch's, when it failed
  std::chrono::steady_clock::time_point failed_at_;
};

// The cached credential when it is of the current period, else an empty
// read; released before any wait (CredentialCache::current_here).
CredentialCache::Here current_cached_credential(const ProxyState& state);

// The credential for one attempt; `refused` names the credential (its serial)
// that the model API refused, for the second attempt. A failure comes back as
// the finished error answer. When the harness goes meanwhile, the wait ends
// with an answer that is never written (the watch tells).
boost::asio::awaitable<FoundCredential> credential_for_attempt(ProxyState& state, std::optional<std::uint64_t> refused,
                                                               HarnessWatch& watch);
