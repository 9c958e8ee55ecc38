/*
 * Builds and reads the credential's byte forms. credential_message lays out the 54 signed bytes:
 * the 17-byte label, the plan byte, the day big-endian and the nonce. encode_credential_token
 * writes version, plan byte, day, nonce and signature, base64url-encodes them and prefixes
 * "kiv1."; parse_credential_token trims, checks the prefix and decodes, then read_token_bytes
 * checks size, version and plan. Intermediate binary and text copies are wiped after use.
 */
#include "proto/credential.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "proto/base64url.h"
#include "proto/utf8.h"

namespace {

// 17 bytes long, so it fills message bytes 0..16 and the plan byte lands at 17.
constexpr std::string_view kMessageLabel = "kiv-credential-v1";
constexpr std::uint8_t kTokenVersion = 1;

void put_u32_be(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_u32_be(const std::uint8_t* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

// Reads the decoded 294 bytes; the caller wipes them.
proto::Outcome<Credential> read_token_bytes(const Bytes& bytes) {
  // Only a 294-byte token passes, which means a 256-byte signature, and only with version byte 1.
  if (bytes.size() != kTokenBinarySize || bytes[0] != kTokenVersion) return ProtoError::malformed_credential();
  // Bits 0..6 hold the plan code and bit 7 the adult flag. Code 2 gives index 1, Chat; code 0
  // would wrap to index 255, and both checks refuse it.
  std::uint8_t code = bytes[1] & 0x7F;
  auto plan = credential_plan_from_index(static_cast<std::uint8_t>(code - 1));
  if (code == 0 || !plan) return ProtoError::unknown_plan();
  Credential c;
  c.plan = *plan;
  c.adult = (bytes[1] & 0x80) != 0;
  // Offsets: day at 2..5, nonce at 6..37, signature from 38 to the end.
  c.day = get_u32_be(&bytes[2]);
  std::copy_n(bytes.begin() + 6, kNonceSize, c.nonce.begin());
  c.signature.assign(bytes.begin() + 38, bytes.end());
  return c;
}

}  // namespace

std::optional<CredentialPlan> credential_plan_from_index(std::uint8_t index) {
  // Only indexes 0..2 (Day through Agent) map to a plan.
  if (index > static_cast<std::uint8_t>(CredentialPlan::Agent)) return std::nullopt;
  return static_cast<CredentialPlan>(index);
}

std::string_view credential_plan_json_name(CredentialPlan plan) {
  switch (plan) {
    case CredentialPlan::Day:
      return "day";
    case CredentialPlan::Chat:
      return "chat";
    case CredentialPlan::Agent:
      return "agent";
  }
  // Reached only for a value outside the three enumerators.
  return "day";
}

std::string proto_error_text(const ProtoError& error) {
  switch (error.kind) {
    case ProtoErrorKind::MalformedCredential:
      return "the credential is malformed";
    case ProtoErrorKind::InvalidSignature:
      return "the signature is invalid";
    case ProtoErrorKind::TimestampTooFar:
      return "the request timestamp is too far from the server's clock";
    case ProtoErrorKind::MalformedAuthorization:
      return "the authorization header is malformed";
    case ProtoErrorKind::UnknownPlan:
      return "unknown plan";
    case ProtoErrorKind::BlindSignature:
      return "blind signature error: " + error.detail;
  }
  return "the credential is malformed";
}

CredentialMessage credential_message(CredentialPlan plan, bool adult, std::uint32_t day, const Nonce& nonce) {
  CredentialMessage m{};
  std::copy(kMessageLabel.begin(), kMessageLabel.end(), m.begin());
  // Day at 18..21 and the nonce at 22..53, ending exactly at 54.
  m[17] = plan_byte(plan, adult);
  put_u32_be(&m[18], day);
  std::copy(nonce.begin(), nonce.end(), m.begin() + 22);
  return m;
}

std::string encode_credential_token(const Credential& credential) {
  // Any signature length encodes, but parsing accepts only a 256-byte one.
  Bytes bytes(38 + credential.signature.size());
  bytes[0] = kTokenVersion;
  bytes[1] = plan_byte(credential.plan, credential.adult);
  put_u32_be(&bytes[2], credential.day);
  std::copy(credential.nonce.begin(), credential.nonce.end(), bytes.begin() + 6);
  std::copy(credential.signature.begin(), credential.signature.end(), bytes.begin() + 38);
  std::string encoded = base64url_encode(bytes);
  // The binary token and its base64url text are wiped once copied into the result.
  wipe_bytes(bytes);
  std::string token;
  token.reserve(kTokenPrefix.size() + encoded.size());
  token.append(kTokenPrefix).append(encoded);
  OPENSSL_cleanse(encoded.data(), encoded.size());
  return token;
}

proto::Outcome<Credential> parse_credential_token(std::string_view text) {
  text = trim_white_space(text);
  if (!text.starts_with(kTokenPrefix)) return ProtoError::malformed_credential();
  auto bytes = base64url_decode(text.substr(kTokenPrefix.size()));
  if (!bytes) return ProtoError::malformed_credential();
  auto credential = read_token_bytes(*bytes);
  // The decoded bytes are wiped whether or not reading succeeded.
  wipe_bytes(*bytes);
  return credential;
}
