// Getting a new credential from the relay, the period arithmetic every part
// of the program uses, and the readers of the stored device key. Blocking;
// no state between calls. fetch_credential stores nothing: its callers hold
// token.lock and decide where the token goes (store_fetched_credential in
// relay/credential_cache.h, which checks the device it names is still the stored one).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "config/app_env.h"
#include "config/config.h"
#include "error.h"
#include "keystore/device_key.h"
#include "proto/credential.h"
#include "secret.h"

struct IssuedCredential {
  Secret token;  // "kiv1." + unpadded base64url
  std::uint32_t period_number = 0;
  Ed25519PublicKey device{};  // the public half of the device key it was fetched with
};

// Reads the secret device-key: NotPaired when absent, KeychainFailed when it
// is not 32 bytes of canonical unpadded base64url.
Result<DeviceKey> load_device_key(const AppEnv& env);

// Whether device-key holds the key whose public half is `device`: false when
// it is absent, corrupt or another key; a key-store failure as it is.
Result<bool> stored_device_is(const AppEnv& env, const Ed25519PublicKey& device);

// 3600 s for the hourly trial plan, 86400 s for the others.
std::uint64_t period_length(CredentialPlan plan);

// floor(now / period_length), its low 32 bits, plus offset (wrapping).
std::uint32_t current_period_number(const AppEnv& env, CredentialPlan plan, std::uint32_t offset);

// The period number at a given now; current_period_number reads now from env.
std::uint32_t period_number_at(std::uint64_t now, CredentialPlan plan, std::uint32_t offset);

// Wipes a parsed credential's nonce and signature: together they are the token.
void wipe_credential(Credential& credential);

// Asks the relay for a credential of the period `offset` periods from now
// (0 current, 1 next): account, issuer keys, blinded request, verified token.
Result<IssuedCredential> fetch_credential(const AppEnv& env, const Config& config, std::uint32_t offset);
