/*
 * Turns the stored device key and the relay's answers into a verified credential token, and
 * supplies the period arithmetic and device-key readers that the cache uses. fetch_credential runs
 * these steps in order: account lookup, plan check, period computation, issuer-key choice,
 * blinding, the signed request, then unblinding and verification. Any failing step returns its
 * error. device_key_from_text decodes the stored key for both load_device_key and
 * stored_device_is, which report absence and corruption differently. The parsed credential is
 * wiped after encoding, so only the returned Secret carries the token.
 */
#include "relay/issuance.h"

#include <openssl/crypto.h>

#include "keystore/keystore.h"
#include "proto/base64url.h"
#include "proto/blind.h"
#include "relay/relay_api.h"

namespace {

// Used when device-key is present but does not decode to a key.
constexpr const char* kCorruptDeviceKey = "the stored device key is corrupt; run `kiv unpair` and pair again";

// The first key for the plan, period and adult flag, in the relay's order.
const IssuerKeyInfo* matching_issuer_key(const IssuerKeys& keys, CredentialPlan plan, std::uint32_t period,
                                         bool adult) {
  // Only the first match in the relay's order is used, and later duplicates are ignored.
  for (const auto& key : keys.keys) {
    if (key.plan == plan && key.day == period && key.adult == adult) return &key;
  }
  return nullptr;
}

// Account checks, in order: a suspended account, then a missing plan.
Result<CredentialPlan> drawable_plan(const AccountView& account) {
  // A banned account is refused even when it names a plan, because this check comes first.
  if (account.status == "banned") return AppError::account_suspended();
  if (!account.credential_plan) return AppError::plan_not_paid("status: " + account.status);
  return *account.credential_plan;
}

// The key in device-key's stored text; none when the text is corrupt.
std::optional<DeviceKey> device_key_from_text(const Secret& stored) {
  auto seed = base64url_decode(stored.view());
  if (!seed) return std::nullopt;
  SecretBytes seed_bytes = SecretBytes::adopt(*seed);
  return DeviceKey::from_seed(seed_bytes.view());
}

}  // namespace

Result<DeviceKey> load_device_key(const AppEnv& env) {
  auto stored = KIV_TRY(keystore_get(env.keystore, kDeviceKeySecret));
  // An absent key reports NotPaired, while a corrupt key reports KeychainFailed.
  if (!stored) return AppError::not_paired();
  auto key = device_key_from_text(*stored);
  if (!key) return AppError::keychain_failed(kCorruptDeviceKey);
  return std::move(*key);
}

Result<bool> stored_device_is(const AppEnv& env, const Ed25519PublicKey& device) {
  auto stored = KIV_TRY(keystore_get(env.keystore, kDeviceKeySecret));
  // Absent and corrupt keys give false rather than an error, so store_fetched_credential turns
  // both into NotPaired.
  if (!stored) return false;
  auto key = device_key_from_text(*stored);
  return key && key->public_key() == device;
}

// The Day plan is the hourly one. Every other plan counts whole days.
std::uint64_t period_length(CredentialPlan plan) { return plan == CredentialPlan::Day ? 3600 : 86400; }

std::uint32_t period_number_at(std::uint64_t now, CredentialPlan plan, std::uint32_t offset) {
  // With now = 1728039599, Chat gives 20000 and Day gives 480010. The cast keeps the low 32 bits
  // before offset is added, and the sum wraps in uint32.
  return static_cast<std::uint32_t>(now / period_length(plan)) + offset;
}

std::uint32_t current_period_number(const AppEnv& env, CredentialPlan plan, std::uint32_t offset) {
  return period_number_at(now_secs(env), plan, offset);
}

void wipe_credential(Credential& credential) {
  OPENSSL_cleanse(credential.nonce.data(), credential.nonce.size());
  wipe_bytes(credential.signature);
}

Result<IssuedCredential> fetch_credential(const AppEnv& env, const Config& config, std::uint32_t offset) {
  DeviceKey key = KIV_TRY(load_device_key(env));
  RelayClient client = KIV_TRY(relay_client(config.relay_url, env.relay_timeout));
  AccountView account = KIV_TRY(get_account(client, key, config.device_id));
  CredentialPlan plan = KIV_TRY(drawable_plan(account));
  // Now is read once, after the account answer and before the keys request.
  std::uint32_t period = current_period_number(env, plan, offset);
  bool adult = account.adult;

  IssuerKeys keys = KIV_TRY(get_issuer_keys(client));
  const IssuerKeyInfo* chosen = matching_issuer_key(keys, plan, period, adult);
  // A missing key for a period that is otherwise valid most often points at a wrong local clock,
  // hence the hint.
  if (!chosen) {
    return AppError::invalid_credential("it has no " + std::string(credential_plan_json_name(plan)) +
                                        " key for period " + std::to_string(period) +
                                        "; check that this computer's date and time are right");
  }
  auto issuer = issuer_public_key(chosen->spki);
  if (!issuer) return AppError::invalid_credential("unreadable issuer key: " + proto_error_text(issuer.error()));
  auto request = begin_credential_request(*issuer, plan, adult, period);
  if (!request) return AppError::invalid_credential(proto_error_text(request.error()));

  CredentialRequestBody body{plan, adult, period, base64url_encode(request->blind_message)};
  CredentialResponse answer = KIV_TRY(post_credential_request(client, key, config.device_id, body));
  auto blind_signature = base64url_decode(answer.blind_signature);
  if (!blind_signature) return AppError::invalid_credential("the blind signature isn't base64url");

  auto credential = finish_credential(std::move(*request), *issuer, *blind_signature);
  // Verification uses the same issuer key that blinded the request, so a signature from any other
  // key fails here.
  if (!credential || !verify_credential(*credential, *issuer)) {
    return AppError::invalid_credential("the signature doesn't verify");
  }
  std::string token = encode_credential_token(*credential);
  wipe_credential(*credential);
  // The device's public half goes back with the token, so store_fetched_credential can check that
  // the pairing did not change.
  return IssuedCredential{Secret::adopt(token), period, key.public_key()};
}
