// The credential of the current period, kept in the key store as
// day-credential. The first check runs without a lock; every re-check,
// promotion of a prefetched next-day-credential, fetch and store runs under
// token.lock, and each holder re-reads the key store once it has the lock, so
// concurrent callers (processes or threads) fetch at most once per period.
// Token texts are secrets: returned copies belong to the caller. The running
// proxy keeps the token it uses in memory as well: proxy/credential_cache.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/app_env.h"
#include "error.h"
#include "proto/credential.h"
#include "relay/issuance.h"
#include "secret.h"

// The current period's token: cached, promoted or fetched. With force, the
// caches are skipped and a new credential is fetched and stored; when the
// token that was refused is given, a stored day-credential of the current
// period that differs from it (another holder's fresh fetch) is taken instead,
// under the lock, so one refusal costs one issuance however many ask. The
// callers that report its error open the Account page on DeviceRemoved
// (open_account_page_if_removed in relay/account_page.h).
Result<Secret> current_credential(const AppEnv& env, bool force, std::string_view refused = {});

// The stored token under `name` when it parses and is for the period
// current_period_number + offset (of its own plan); else none.
Result<std::optional<Secret>> cached_credential(const AppEnv& env, std::string_view name, std::uint32_t offset);

// Stores a fetched token under `name` only while device-key still holds the
// device it was fetched with: unpairing takes no lock, so the key may go, or
// a new pairing's take its place, while the fetch or the write runs. Checked
// right before the write and again right after it; when the key changed, the
// entry is deleted again if it still holds this token (a holder of the new
// pairing may have stored its own). A gone or other key: NotPaired. The
// caller holds token.lock.
Result<void> store_fetched_credential(const AppEnv& env, std::string_view name, const IssuedCredential& issued);

// The plan of the stored day-credential, whatever its period; none on any problem.
std::optional<CredentialPlan> cached_credential_plan(const AppEnv& env);

// The account's credential plan as the relay reports it (at most 5 s); none on any problem.
std::optional<CredentialPlan> account_credential_plan(const AppEnv& env);
