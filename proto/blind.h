// RSA blind-signature issuance (RFC 9474, RSABSSA-SHA384-PSSZERO-Deterministic:
// SHA-384, MGF1-SHA-384, salt length 0, no message prefix) on OpenSSL: read the
// relay's issuer key, blind a fresh credential message, unblind the relay's
// blind signature into the credential's signature, and verify credentials.
// Arithmetic on the blinding factor, its inverse and the signature uses
// OpenSSL's constant-time routines; the blinding secret is wiped when dropped.
// Pure functions of their inputs apart from the random source; safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "proto/bytes.h"
#include "proto/credential.h"
#include "proto/outcome.h"

// An RSA public key of 2,048 to 4,096 bits with exponent 3 or 65537.
struct IssuerPublicKey {
  Bytes modulus;  // big-endian, no leading zero byte
  std::uint32_t exponent = 0;
  std::size_t modulus_bits = 0;

  // The modulus's length in whole bytes: the length of every blinded
  // message, blinding secret and signature made with this key.
  std::size_t modulus_size() const { return modulus.size(); }
};

// Kept by the caller from begin_credential_request until finish_credential.
struct CredentialRequest {
  Bytes blind_message;          // goes to the relay
  SecretBytes blinding_secret;  // r^-1 mod n; never leaves the program
  Nonce nonce{};
  std::uint32_t day = 0;
  bool adult = false;
  CredentialPlan plan = CredentialPlan::Day;
};

// Reads the relay's `spki` text: unpadded base64url of an RSASSA-PSS
// SubjectPublicKeyInfo (RFC 4055), whose key is read as plain RSA.
// Errors: MalformedCredential (not base64url), BlindSignature "Encoding error"
// (not that form), BlindSignature "Unsupported parameters" (size, exponent).
proto::Outcome<IssuerPublicKey> issuer_public_key(std::string_view spki_text);

// Picks a random nonce, builds the credential message and blinds it with a
// random factor. Errors: BlindSignature with the layer's text.
proto::Outcome<CredentialRequest> begin_credential_request(const IssuerPublicKey& key, CredentialPlan plan, bool adult,
                                                           std::uint32_t day);

// Unblinds the relay's blind signature and verifies the result. The request
// is consumed either way. Errors: InvalidSignature.
proto::Outcome<Credential> finish_credential(CredentialRequest&& request, const IssuerPublicKey& key,
                                             std::span<const std::uint8_t> blind_signature);

// RSASSA-PSS verification of the credential message. Errors: InvalidSignature.
proto::Outcome<void> verify_credential(const Credential& credential, const IssuerPublicKey& key);

// The building blocks of the steps above, open to tests and to the relay
// stand-in so that known-answer vectors can inject a message and a factor.

struct BlindedMessage {
  Bytes blind_message;          // m * r^e mod n, modulus_size() bytes
  SecretBytes blinding_secret;  // r^-1 mod n, modulus_size() bytes
};

// MGF1 with SHA-384 (RFC 8017, B.2.1).
Bytes mgf1_sha384(std::span<const std::uint8_t> seed, std::size_t length);

// EMSA-PSS encoding with SHA-384 and salt length 0 to em_bits bits.
// Errors: BlindSignature "Encoding error" when em_bits is too small.
proto::Outcome<Bytes> emsa_pss_encode_zero_salt(std::span<const std::uint8_t> message, std::size_t em_bits);

// Blinds an already encoded message with the factor r (big-endian, invertible
// modulo n). Errors: BlindSignature.
proto::Outcome<BlindedMessage> blind_encoded_message(const IssuerPublicKey& key, std::span<const std::uint8_t> encoded,
                                                     std::span<const std::uint8_t> factor);

// Encodes the message with EMSA-PSS to modulus_bits - 1 bits and blinds it.
proto::Outcome<BlindedMessage> blind_message_with_factor(const IssuerPublicKey& key,
                                                         std::span<const std::uint8_t> message,
                                                         std::span<const std::uint8_t> factor);

// s = z * inv mod n, written with the modulus's length; no verification.
// Errors: InvalidSignature for a wrong length or a value not below n.
proto::Outcome<Bytes> unblind_signature(const IssuerPublicKey& key, std::span<const std::uint8_t> blind_signature,
                                        std::span<const std::uint8_t> blinding_secret);

// RSASSA-PSS verification with SHA-384, MGF1-SHA-384 and salt length 0.
bool verify_pss_zero_salt(const IssuerPublicKey& key, std::span<const std::uint8_t> message,
                          std::span<const std::uint8_t> signature);
