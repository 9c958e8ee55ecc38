// The relay's five endpoints: the request each operation sends, the record it
// reads from a 2xx answer, and the rule that turns an error answer into
// exactly one AppError. Every operation goes through relay_send, so transport
// failures come back unchanged. Blocking; same threading as RelayClient.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "keystore/device_key.h"
#include "proto/credential.h"
#include "proto/records.h"
#include "relay/relay_client.h"

enum class DeviceKind : std::uint8_t { Browser, Tool };
std::string_view device_kind_name(DeviceKind kind);

struct PairDevice {
  std::string public_key;  // unpadded base64url of the 32-byte public key
  std::string name;
  DeviceKind kind = DeviceKind::Tool;
};

struct PairRequest {
  std::string code;  // already normalised
  PairDevice device;
};

struct CredentialRequestBody {
  CredentialPlan plan = CredentialPlan::Chat;
  bool adult = false;
  std::uint32_t day = 0;
  std::string blind_message;  // unpadded base64url
};

// The compact JSON bodies, byte for byte as sent and signed.
std::string pair_request_json(const PairRequest& request);
std::string credential_request_json(const CredentialRequestBody& body);

// A relay error answer as the program reads it.
struct ApiFailure {
  std::optional<std::uint64_t> retry_after;
  std::string error_type;  // empty when the body is no ApiError
  std::string message;     // else the status's reason phrase, or "error"
  std::uint16_t status = 0;
};

ApiFailure api_failure_from_response(RelayResponse&& response);
// The device rule, shared by /v1/account, /v1/credentials and the removal.
AppError classify_api_failure(ApiFailure&& failure);

Result<DeviceRegistered> relay_pair(RelayClient& client, const PairRequest& request);
Result<AccountView> get_account(RelayClient& client, const DeviceKey& key, std::string_view device_id);
Result<IssuerKeys> get_issuer_keys(RelayClient& client);
Result<CredentialResponse> post_credential_request(RelayClient& client, const DeviceKey& key,
                                                   std::string_view device_id, const CredentialRequestBody& body);
// True: removed now. False: the relay had already removed this device.
Result<bool> relay_remove_self(RelayClient& client, const DeviceKey& key, std::string_view device_id);
