/*
 * Hands out the current period's token from the key store and fetches a new one from the relay
 * only when no usable one is stored. current_credential first checks day-credential without a
 * lock. credential_under_lock then takes token.lock, re-reads the store, promotes a current
 * next-day-credential, or fetches and saves the token through store_fetched_credential.
 * cached_credential is the shared test of whether a stored token parses and is for the current
 * period. The two plan readers turn every error into none.
 */
#include "relay/credential_cache.h"

#include "config/config.h"
#include "keystore/keystore.h"
#include "relay/relay_api.h"
#include "relay/token_lock.h"

namespace {

// The re-checks, promotion, fetch and store, all under token.lock. The lock
// is released when this returns.
Result<Secret> credential_under_lock(const AppEnv& env, const Config& config, bool force, std::string_view refused) {
  // The lock is taken before anything is read, and it lives until return, so every re-read,
  // promotion and write below happens under it.
  TokenLock lock = KIV_TRY(lock_token_file(env.config_dir));
  if (force && !refused.empty()) {
    // Another holder replaced the refused token while this one waited.
    auto day = KIV_TRY(cached_credential(env, kDayCredentialSecret, 0));
    // An equal token is the refused one itself, and a stale or absent entry gives none. Both fall
    // through to the forced fetch, because the promotion block below is skipped under force.
    if (day && day->view() != refused) return std::move(*day);
  }
  if (!force) {
    // Another holder may have stored one while this one waited.
    if (auto day = KIV_TRY(cached_credential(env, kDayCredentialSecret, 0))) return std::move(*day);
    // A prefetched token whose period has now begun.
    if (auto next = KIV_TRY(cached_credential(env, kNextDayCredentialSecret, 0))) {
      // The day entry is written before the next entry is deleted, so a failure between the two
      // steps leaves the token in both slots rather than in neither.
      KIV_TRY(keystore_set(env.keystore, kDayCredentialSecret, next->view()));
      KIV_TRY(keystore_delete(env.keystore, kNextDayCredentialSecret));
      return std::move(*next);
    }
  }
  IssuedCredential issued = KIV_TRY(fetch_credential(env, config, 0));
  KIV_TRY(store_fetched_credential(env, kDayCredentialSecret, issued));
  return std::move(issued.token);
}

// Deletes `name` when it still holds `token`, and only then.
Result<void> take_back(const AppEnv& env, std::string_view name, const Secret& token) {
  auto stored = KIV_TRY(keystore_get(env.keystore, name));
  // Only this caller's own token is removed, so a token stored by a holder of a new pairing stays.
  if (stored && stored->equals(token.view())) KIV_TRY(keystore_delete(env.keystore, name));
  return {};
}

}  // namespace

Result<Secret> current_credential(const AppEnv& env, bool force, std::string_view refused) {
  auto config = KIV_TRY(load_config(env.config_dir));
  // No configuration means this computer holds no pairing, so nothing is fetched.
  if (!config) return AppError::not_paired();
  if (!force) {
    // With this fast path, a usable token is returned without creating token.lock and without
    // calling the relay.
    if (auto day = KIV_TRY(cached_credential(env, kDayCredentialSecret, 0))) return std::move(*day);
  }
  return credential_under_lock(env, *config, force, refused);
}

Result<void> store_fetched_credential(const AppEnv& env, std::string_view name, const IssuedCredential& issued) {
  // A key that is already gone or replaced stops the write before anything is stored.
  if (!KIV_TRY(stored_device_is(env, issued.device))) return AppError::not_paired();
  KIV_TRY(keystore_set(env.keystore, name, issued.token.view()));
  // Unpairing holds no lock: the key may have gone during the write.
  if (KIV_TRY(stored_device_is(env, issued.device))) return {};
  KIV_TRY(take_back(env, name, issued.token));
  return AppError::not_paired();
}

Result<std::optional<Secret>> cached_credential(const AppEnv& env, std::string_view name, std::uint32_t offset) {
  auto stored = KIV_TRY(keystore_get(env.keystore, name));
  if (!stored) return std::optional<Secret>();
  auto credential = parse_credential_token(stored->view());
  if (!credential) return std::optional<Secret>();
  // The period comes from the token's own plan. An hourly token numbered 480010 stays usable only
  // while now/3600 is 480010.
  bool usable = current_period_number(env, credential->plan, offset) == credential->day;
  // The parsed copy is wiped whatever the outcome, and only the stored Secret goes back to the
  // caller.
  wipe_credential(*credential);
  if (!usable) return std::optional<Secret>();
  return std::optional<Secret>(std::move(*stored));
}

std::optional<CredentialPlan> cached_credential_plan(const AppEnv& env) {
  auto stored = keystore_get(env.keystore, kDayCredentialSecret);
  // A key-store error and an absent entry both give none.
  if (!stored || !*stored) return std::nullopt;
  auto credential = parse_credential_token((*stored)->view());
  if (!credential) return std::nullopt;
  CredentialPlan plan = credential->plan;
  wipe_credential(*credential);
  return plan;
}

std::optional<CredentialPlan> account_credential_plan(const AppEnv& env) {
  auto config = load_config(env.config_dir);
  if (!config || !*config) return std::nullopt;
  auto key = load_device_key(env);
  if (!key) return std::nullopt;
  // A fixed 5 s time-out bounds this call instead of env.relay_timeout.
  auto client = relay_client((*config)->relay_url, std::chrono::seconds(5));
  if (!client) return std::nullopt;
  auto account = get_account(*client, *key, (*config)->device_id);
  if (!account) return std::nullopt;
  return account->credential_plan;
}
