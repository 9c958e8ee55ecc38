// The records the program reads from the relay's answers: the pairing
// answer, the account view, the issuer keys, the blind signature and the
// error answer of any endpoint. Each reads by the strict rules of
// proto/json.h (object or array form); a reading error is one line that the
// caller embeds in its own message. Plain values; safe from any thread.
//
//   proto::json::ReadResult<AccountView> view = read_account_view(body);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/credential.h"
#include "proto/json.h"

enum class CredentialPeriod : std::uint8_t { Day, Hour };

// The answer to pairing (/v1/pair).
struct DeviceRegistered {
  std::string account_id;
  std::string device_id;
};

// The account record (/v1/account).
struct AccountView {
  std::string account_id;
  std::optional<std::string> plan;
  std::optional<CredentialPlan> credential_plan;  // none: no paid plan
  std::string status;                             // "banned" marks a suspended account
  std::optional<std::int64_t> paid_until;
  std::optional<std::uint32_t> delete_after_days;
  std::uint32_t devices_used = 0;
  std::uint32_t device_limit = 0;
  bool adult = false;
  bool beta = false;
};

// One issuer key; `day` is the period number in the plan's period length.
struct IssuerKeyInfo {
  CredentialPlan plan = CredentialPlan::Day;
  std::uint32_t day = 0;
  CredentialPeriod period = CredentialPeriod::Day;  // read, never compared
  std::string spki;                                 // unpadded base64url DER SubjectPublicKeyInfo
  std::string n;
  std::string e;
  bool adult = false;
};

// The relay's issuer keys (/v1/keys), in the relay's order.
struct IssuerKeys {
  std::vector<IssuerKeyInfo> keys;
};

// The answer to a credential request (/v1/credentials).
struct CredentialResponse {
  std::string blind_signature;  // unpadded base64url
};

struct ApiErrorBody {
  std::string type;
  std::string message;
};

// The error answer of any endpoint.
struct ApiError {
  ApiErrorBody error;
};

std::span<const proto::json::Variant<CredentialPlan>> json_variants(proto::json::Tag<CredentialPlan>);
std::span<const proto::json::Variant<CredentialPeriod>> json_variants(proto::json::Tag<CredentialPeriod>);

const proto::json::Schema<DeviceRegistered>& json_schema(proto::json::Tag<DeviceRegistered>);
const proto::json::Schema<AccountView>& json_schema(proto::json::Tag<AccountView>);
const proto::json::Schema<IssuerKeyInfo>& json_schema(proto::json::Tag<IssuerKeyInfo>);
const proto::json::Schema<IssuerKeys>& json_schema(proto::json::Tag<IssuerKeys>);
const proto::json::Schema<CredentialResponse>& json_schema(proto::json::Tag<CredentialResponse>);
const proto::json::Schema<ApiErrorBody>& json_schema(proto::json::Tag<ApiErrorBody>);
const proto::json::Schema<ApiError>& json_schema(proto::json::Tag<ApiError>);

// Reading each record from a whole answer body.
proto::json::ReadResult<DeviceRegistered> read_device_registered(std::string_view body);
proto::json::ReadResult<AccountView> read_account_view(std::string_view body);
proto::json::ReadResult<IssuerKeys> read_issuer_keys(std::string_view body);
proto::json::ReadResult<IssuerKeyInfo> read_issuer_key_info(std::string_view body);
proto::json::ReadResult<CredentialResponse> read_credential_response(std::string_view body);
proto::json::ReadResult<ApiError> read_api_error(std::string_view body);
