// The credential: the program's pass to the model API for one period, its
// plan codes, the 54-byte message the relay signs, the "kiv1." token that is
// its text form, and the protocol's errors. Every byte here is shared with
// the relay. Pure functions and plain values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/bytes.h"
#include "proto/outcome.h"

enum class CredentialPlan : std::uint8_t {
  Day = 0,    // the 1-day trial; one credential per hour
  Chat = 1,   // one credential per UTC day
  Agent = 2,  // one credential per UTC day
};

// The index callers use beside the three plans to say "no plan".
inline constexpr std::uint8_t kNoCredentialPlanIndex = 3;

// The plan's wire code: its index plus one.
constexpr std::uint8_t credential_plan_code(CredentialPlan plan) { return static_cast<std::uint8_t>(plan) + 1; }

// The plan by index 0..2; nothing for any other index.
std::optional<CredentialPlan> credential_plan_from_index(std::uint8_t index);

// The plan's name in the relay's JSON: "day", "chat", "agent".
std::string_view credential_plan_json_name(CredentialPlan plan);

// The plan code in bits 0..6 and the adult flag in bit 7.
constexpr std::uint8_t plan_byte(CredentialPlan plan, bool adult) {
  return static_cast<std::uint8_t>(credential_plan_code(plan) | (adult ? 0x80 : 0x00));
}

inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kCredentialMessageSize = 54;
inline constexpr std::size_t kTokenSignatureSize = 256;
inline constexpr std::size_t kTokenBinarySize = 38 + kTokenSignatureSize;  // 294
inline constexpr std::string_view kTokenPrefix = "kiv1.";

using Nonce = std::array<std::uint8_t, kNonceSize>;
using CredentialMessage = std::array<std::uint8_t, kCredentialMessageSize>;

struct Credential {
  CredentialPlan plan = CredentialPlan::Day;
  bool adult = false;
  std::uint32_t day = 0;  // the period number: days, or hours for Day
  Nonce nonce{};
  Bytes signature;  // as long as the issuer key's modulus

  bool operator==(const Credential&) const = default;
};

enum class ProtoErrorKind : std::uint8_t {
  MalformedCredential,
  InvalidSignature,
  TimestampTooFar,
  MalformedAuthorization,
  UnknownPlan,
  BlindSignature,
};

struct ProtoError {
  ProtoErrorKind kind = ProtoErrorKind::MalformedCredential;
  // BlindSignature only: the cryptographic layer's description, such as
  // "Encoding error" or "Unsupported parameters".
  std::string detail;

  static ProtoError malformed_credential() { return {ProtoErrorKind::MalformedCredential, {}}; }
  static ProtoError invalid_signature() { return {ProtoErrorKind::InvalidSignature, {}}; }
  static ProtoError timestamp_too_far() { return {ProtoErrorKind::TimestampTooFar, {}}; }
  static ProtoError malformed_authorization() { return {ProtoErrorKind::MalformedAuthorization, {}}; }
  static ProtoError unknown_plan() { return {ProtoErrorKind::UnknownPlan, {}}; }
  static ProtoError blind_signature(std::string text) { return {ProtoErrorKind::BlindSignature, std::move(text)}; }

  bool operator==(const ProtoError&) const = default;
};

// The error's text, e.g. "the credential is malformed" or
// "blind signature error: Encoding error".
std::string proto_error_text(const ProtoError& error);

// The 54 bytes the relay signs: "kiv-credential-v1", the plan byte, the day
// big-endian and the nonce.
CredentialMessage credential_message(CredentialPlan plan, bool adult, std::uint32_t day, const Nonce& nonce);

// "kiv1." and the unpadded base64url of version 1, plan byte, day, nonce and
// signature.
std::string encode_credential_token(const Credential& credential);

// Reads a token (white space around it is ignored). Checks form only, never
// the signature. Errors: MalformedCredential, UnknownPlan.
proto::Outcome<Credential> parse_credential_token(std::string_view text);
