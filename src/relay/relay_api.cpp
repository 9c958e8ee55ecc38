/*
 * Implements the relay endpoints on top of relay_send. Each call builds its exact JSON body and
 * passes a device signer only for account, credential and removal calls. A 2xx answer is parsed
 * into the endpoint's record by read_success, and an unparseable body becomes a Failed error
 * naming the path. Other answers are reduced to an ApiFailure, then mapped to one AppError by
 * pairing_rule for /v1/pair, by classify_api_failure for the signed calls, or as a plain refusal
 * for /v1/keys. Transport errors leave through KIV_TRY unchanged.
 */
#include "relay/relay_api.h"

#include <array>
#include <utility>

#include "http/status_phrase.h"
#include "proto/json.h"

namespace {

// Any status from 200 to 299 inclusive counts as success; 300 is already an error answer.
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

RequestSigner signer_for(const DeviceKey& key, std::string_view device_id) { return RequestSigner{key, device_id}; }

// Reads a 2xx body as the endpoint's record.
template <class T>
Result<T> read_success(std::string_view path, const RelayResponse& response) {
  auto record = proto::json::read_json<T>(response.body);
  if (!record) {
    // The reader's own error text is kept, so the message names both the path and why parsing
    // failed.
    return AppError::failed("the relay sent an unexpected response to " + std::string(path) + ": " +
                            record.error().text);
  }
  return std::move(*record);
}

// Error types are checked before statuses. So a 403 device_limit is a refusal carrying 403, while
// a 403 of any unlisted type is a pairing failure. A 401 with no known type falls through to a
// refusal.
AppError pairing_rule(ApiFailure&& f) {
  if (f.error_type == "invalid_pairing_code") return AppError::pairing_failed(std::move(f.message));
  if (f.error_type == "device_limit" || f.error_type == "rate_limited" || f.error_type == "invalid_body") {
    return AppError::relay_refused(std::move(f.message), f.status);
  }
  if (f.status == 400 || f.status == 403 || f.status == 404 || f.status == 410) {
    return AppError::pairing_failed(std::move(f.message));
  }
  return AppError::relay_refused(std::move(f.message), f.status);
}

}  // namespace

std::string_view device_kind_name(DeviceKind kind) { return kind == DeviceKind::Browser ? "browser" : "tool"; }

std::string pair_request_json(const PairRequest& request) {
  proto::json::CompactWriter w;
  w.begin_object().key("code").string(request.code).key("device").begin_object();
  w.key("public_key").string(request.device.public_key).key("name").string(request.device.name);
  w.key("kind").string(device_kind_name(request.device.kind)).end_object().end_object();
  return w.take();
}

std::string credential_request_json(const CredentialRequestBody& body) {
  proto::json::CompactWriter w;
  w.begin_object().key("plan").string(credential_plan_json_name(body.plan));
  if (body.adult) w.key("adult").boolean(true);  // a non-adult request has no key at all
  // day is written as an unsigned JSON number, so 4294967295 appears in full.
  w.key("day").number(body.day).key("blind_message").string(body.blind_message).end_object();
  return w.take();
}

// The status's reason phrase, or "error" when it has none.
static std::string_view relay_reason_phrase(std::uint16_t status) {
  std::string_view phrase = http_reason_phrase(status);
  // Example: a status with no known reason phrase, such as 599, reads as "error".
  return phrase.empty() ? std::string_view("error") : phrase;
}

ApiFailure api_failure_from_response(RelayResponse&& response) {
  ApiFailure f;
  f.retry_after = response.retry_after;
  f.status = response.status;
  // When the body parses as an ApiError, its type and message are taken. Otherwise error_type
  // stays empty and the message falls back to the phrase, so an empty 403 body gives "Forbidden".
  auto error = proto::json::read_json<ApiError>(response.body);
  if (error) {
    f.error_type = std::move(error->error.type);
    f.message = std::move(error->error.message);
  } else {
    f.message = std::string(relay_reason_phrase(response.status));
  }
  return f;
}

// Types are compared exactly (case-sensitive) and before any status, so a 503 carrying banned is
// still a suspension. The 401 and 402 fallbacks apply only when no type matched. That ordering
// lets a 401 replayed_request stay a refusal with status 401.
AppError classify_api_failure(ApiFailure&& f) {
  const std::string& t = f.error_type;
  if (t == "banned") return AppError::account_suspended();
  if (t == "wrong_day") return AppError::wrong_day(std::move(f.message));
  if (t == "clock_skew") return AppError::clock_skew();
  if (t == "unauthorized" || t == "bad_signature" || t == "unknown_device" || t == "device_expired" ||
      t == "unknown_account") {
    return AppError::device_removed();
  }
  // retry_after becomes the wait and stays empty when the header was missing or unreadable.
  if (t == "issuance_limit") return AppError::daily_limit(f.retry_after);
  // The relay's own message is replaced by a fixed one here, unlike the 402 fallback below.
  if (t == "payment_required") return AppError::plan_not_paid("no active plan");
  // Identical signed requests that met in one second: nothing about the device.
  if (t == "replayed_request") return AppError::relay_refused(std::move(f.message), f.status);
  if (f.status == 401) return AppError::device_removed();
  if (f.status == 402) return AppError::plan_not_paid(std::move(f.message));
  return AppError::relay_refused(std::move(f.message), f.status);
}

Result<DeviceRegistered> relay_pair(RelayClient& client, const PairRequest& request) {
  constexpr std::string_view path = "/v1/pair";
  // Pairing has no device key yet, so the request goes unsigned.
  auto response = KIV_TRY(relay_send(client, HttpMethod::Post, path, pair_request_json(request), std::nullopt));
  if (!is_success(response.status)) return pairing_rule(api_failure_from_response(std::move(response)));
  return read_success<DeviceRegistered>(path, response);
}

Result<AccountView> get_account(RelayClient& client, const DeviceKey& key, std::string_view device_id) {
  constexpr std::string_view path = "/v1/account";
  auto response = KIV_TRY(relay_send(client, HttpMethod::Get, path, "", signer_for(key, device_id)));
  if (!is_success(response.status)) return classify_api_failure(api_failure_from_response(std::move(response)));
  return read_success<AccountView>(path, response);
}

Result<IssuerKeys> get_issuer_keys(RelayClient& client) {
  constexpr std::string_view path = "/v1/keys";
  // Unsigned, and every error answer becomes a refusal carrying its status, even a 401
  // unauthorized.
  auto response = KIV_TRY(relay_send(client, HttpMethod::Get, path, "", std::nullopt));
  if (!is_success(response.status)) {
    ApiFailure f = api_failure_from_response(std::move(response));
    return AppError::relay_refused(std::move(f.message), f.status);
  }
  return read_success<IssuerKeys>(path, response);
}

Result<CredentialResponse> post_credential_request(RelayClient& client, const DeviceKey& key,
                                                   std::string_view device_id, const CredentialRequestBody& body) {
  constexpr std::string_view path = "/v1/credentials";
  auto response =
      KIV_TRY(relay_send(client, HttpMethod::Post, path, credential_request_json(body), signer_for(key, device_id)));
  if (!is_success(response.status)) return classify_api_failure(api_failure_from_response(std::move(response)));
  return read_success<CredentialResponse>(path, response);
}

Result<bool> relay_remove_self(RelayClient& client, const DeviceKey& key, std::string_view device_id) {
  auto response = KIV_TRY(relay_send(client, HttpMethod::Delete, "/v1/devices/self", "", signer_for(key, device_id)));
  // Any 2xx is success without reading the body.
  if (is_success(response.status)) return true;
  // 404 is checked before classification, so even a banned body with 404 means the device was
  // already gone.
  if (response.status == 404) return false;
  AppError error = classify_api_failure(api_failure_from_response(std::move(response)));
  // Any answer the device rule reads as a removed device means the removal has nothing left to do.
  if (error.kind == ErrorKind::DeviceRemoved) return false;
  return error;
}
