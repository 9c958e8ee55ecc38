// Request signing: the Ed25519 key type of the protocol (the device key wraps
// it) and the signed text and "KIV-Device" authorization value that prove a
// device request to the relay. The relay rebuilds the same text byte for byte.
// An Ed25519Key is immutable after construction, so one key may sign from
// several threads at once; the other functions are pure apart from the one
// clock reading of device_authorization.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/bytes.h"

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// An Ed25519 signing key (RFC 8032) made from its 32-byte seed. Holds the seed
// (wiped when the key is dropped) and the public key derived from it. Move
// only: it owns an OpenSSL key.
class Ed25519Key {
 public:
  static constexpr std::size_t kSeedSize = 32;

  // Nothing unless the seed is exactly 32 bytes (or OpenSSL refuses it).
  static std::optional<Ed25519Key> from_seed(std::span<const std::uint8_t> seed);

  Ed25519Key(Ed25519Key&&) noexcept = default;
  Ed25519Key& operator=(Ed25519Key&&) noexcept = default;
  Ed25519Key(const Ed25519Key&) = delete;
  Ed25519Key& operator=(const Ed25519Key&) = delete;
  ~Ed25519Key();

  // The secret seed, for the stored form only.
  std::span<const std::uint8_t> seed() const { return seed_.view(); }
  const Ed25519PublicKey& public_key() const { return public_key_; }

  // Pure Ed25519 (no context, no pre-hash); deterministic.
  Ed25519Signature sign(std::span<const std::uint8_t> message) const;
  Ed25519Signature sign(std::string_view message) const { return sign(as_bytes_view(message)); }

 private:
  struct PkeyFree {
    void operator()(void* pkey) const;
  };
  Ed25519Key() = default;

  SecretBytes seed_;
  Ed25519PublicKey public_key_{};
  std::unique_ptr<void, PkeyFree> pkey_;  // an EVP_PKEY
};

// Checks a pure Ed25519 signature against a 32-byte public key.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

// The five lines the device signs, joined by line feeds: "kiv-request-v1",
// the method in ASCII upper case, the URL's encoded path (then "?" and the
// encoded query when the URL has one, even an empty one), ts in decimal, and
// the lowercase hex SHA-256 of the body bytes.
std::string signing_text(std::string_view method, std::string_view path, std::optional<std::string_view> query,
                         std::uint64_t ts, std::span<const std::uint8_t> body);

// "KIV-Device id={device_id},ts={ts},sig={sig}" with sig the unpadded
// base64url of the Ed25519 signature of signing_text at time ts.
std::string device_authorization_at(std::string_view method, std::string_view path,
                                    std::optional<std::string_view> query, std::span<const std::uint8_t> body,
                                    const Ed25519Key& key, std::string_view device_id, std::uint64_t ts);

// As device_authorization_at, with ts read once from the system's wall clock
// (whole seconds since 1970; 0 for a clock set before 1970). Cannot fail.
std::string device_authorization(std::string_view method, std::string_view path, std::optional<std::string_view> query,
                                 std::span<const std::uint8_t> body, const Ed25519Key& key, std::string_view device_id);

// Whole seconds since 1970 by the system clock, 0 before 1970.
std::uint64_t signing_clock_secs();
