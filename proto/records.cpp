// The relay records' schemas: field names and order are the wire format.
#include "proto/records.h"

#include <array>

using proto::json::defaulted_field;
using proto::json::field;
using proto::json::Schema;
using proto::json::Tag;
using proto::json::Variant;

// The strings are the names the relay sends for each plan; the reader accepts only these, as a
// name string or as a one-key object.
std::span<const Variant<CredentialPlan>> json_variants(Tag<CredentialPlan>) {
  // Static constexpr storage outlives every call, so the returned span stays valid.
  static constexpr std::array<Variant<CredentialPlan>, 3> kVariants{{
      {"day", CredentialPlan::Day},
      {"chat", CredentialPlan::Chat},
      {"agent", CredentialPlan::Agent},
  }};
  return kVariants;
}

// Periods the relay may name; IssuerKeyInfo reads its period field through this list.
std::span<const Variant<CredentialPeriod>> json_variants(Tag<CredentialPeriod>) {
  static constexpr std::array<Variant<CredentialPeriod>, 2> kVariants{{
      {"day", CredentialPeriod::Day},
      {"hour", CredentialPeriod::Hour},
  }};
  return kVariants;
}

// Built once, on the first call, and shared by every later read.
const Schema<DeviceRegistered>& json_schema(Tag<DeviceRegistered>) {
  static const Schema<DeviceRegistered> schema{"DeviceRegistered",
                                               {
                                                   field("account_id", &DeviceRegistered::account_id),
                                                   field("device_id", &DeviceRegistered::device_id),
                                               }};
  return schema;
}

// credential_plan, an optional enumeration, reads through the CredentialPlan names above. adult
// and beta use defaulted_field, so the answer may leave them out.
const Schema<AccountView>& json_schema(Tag<AccountView>) {
  static const Schema<AccountView> schema{"AccountView",
                                          {
                                              field("account_id", &AccountView::account_id),
                                              field("plan", &AccountView::plan),
                                              field("credential_plan", &AccountView::credential_plan),
                                              field("status", &AccountView::status),
                                              field("paid_until", &AccountView::paid_until),
                                              field("delete_after_days", &AccountView::delete_after_days),
                                              field("devices_used", &AccountView::devices_used),
                                              field("device_limit", &AccountView::device_limit),
                                              defaulted_field("adult", &AccountView::adult),
                                              defaulted_field("beta", &AccountView::beta),
                                          }};
  return schema;
}

// plan and period read through the variant lists above, and period and adult are defaulted, so an
// entry may omit them. spki, n and e are kept as the text the relay sent.
const Schema<IssuerKeyInfo>& json_schema(Tag<IssuerKeyInfo>) {
  static const Schema<IssuerKeyInfo> schema{"IssuerKeyInfo",
                                            {
                                                field("plan", &IssuerKeyInfo::plan),
                                                field("day", &IssuerKeyInfo::day),
                                                defaulted_field("period", &IssuerKeyInfo::period),
                                                field("spki", &IssuerKeyInfo::spki),
                                                field("n", &IssuerKeyInfo::n),
                                                field("e", &IssuerKeyInfo::e),
                                                defaulted_field("adult", &IssuerKeyInfo::adult),
                                            }};
  return schema;
}

// Each element of keys is read with the IssuerKeyInfo schema, and the list keeps the relay's
// order.
const Schema<IssuerKeys>& json_schema(Tag<IssuerKeys>) {
  static const Schema<IssuerKeys> schema{"IssuerKeys", {field("keys", &IssuerKeys::keys)}};
  return schema;
}

// blind_signature is kept as text exactly as the relay sent it.
const Schema<CredentialResponse>& json_schema(Tag<CredentialResponse>) {
  static const Schema<CredentialResponse> schema{"CredentialResponse",
                                                 {field("blind_signature", &CredentialResponse::blind_signature)}};
  return schema;
}

const Schema<ApiErrorBody>& json_schema(Tag<ApiErrorBody>) {
  static const Schema<ApiErrorBody> schema{"ApiErrorBody",
                                           {
                                               field("type", &ApiErrorBody::type),
                                               field("message", &ApiErrorBody::message),
                                           }};
  return schema;
}

// The single error key holds a nested object, read with the ApiErrorBody schema through its own
// Tag overload.
const Schema<ApiError>& json_schema(Tag<ApiError>) {
  static const Schema<ApiError> schema{"ApiError", {field("error", &ApiError::error)}};
  return schema;
}

// Each reader below takes the whole answer body and hands it to read_json with the matching
// schema. Text after the record is refused, and the error is one line giving line and column.
proto::json::ReadResult<DeviceRegistered> read_device_registered(std::string_view body) {
  return proto::json::read_json<DeviceRegistered>(body);
}
proto::json::ReadResult<AccountView> read_account_view(std::string_view body) {
  return proto::json::read_json<AccountView>(body);
}
// Reads the whole key list; read_issuer_key_info below reads a single entry on its own.
proto::json::ReadResult<IssuerKeys> read_issuer_keys(std::string_view body) {
  return proto::json::read_json<IssuerKeys>(body);
}
proto::json::ReadResult<IssuerKeyInfo> read_issuer_key_info(std::string_view body) {
  return proto::json::read_json<IssuerKeyInfo>(body);
}
proto::json::ReadResult<CredentialResponse> read_credential_response(std::string_view body) {
  return proto::json::read_json<CredentialResponse>(body);
}
proto::json::ReadResult<ApiError> read_api_error(std::string_view body) {
  return proto::json::read_json<ApiError>(body);
}
