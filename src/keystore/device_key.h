// The device key (this computer's Ed25519 key with the relay) and the
// default device name. The stored form is the unpadded base64url text of the
// 32-byte seed; the sent form is the unpadded base64url text of the 32-byte
// public key. The seed is wiped when the key is dropped; the key is
// immutable, so one key may sign from several threads at once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/signing.h"
#include "secret.h"

class DeviceKey {
 public:
  static constexpr std::size_t kSeedSize = Ed25519Key::kSeedSize;

  // Nothing unless the seed is exactly 32 bytes.
  static std::optional<DeviceKey> from_seed(std::span<const std::uint8_t> seed);

  DeviceKey(DeviceKey&&) noexcept = default;
  DeviceKey& operator=(DeviceKey&&) noexcept = default;

  const Ed25519Key& signing_key() const { return key_; }
  std::span<const std::uint8_t> seed() const { return key_.seed(); }
  const Ed25519PublicKey& public_key() const { return key_.public_key(); }

  // The text stored as the secret "device-key" (43 characters).
  Secret stored_text() const;
  // The public key as pairing sends it (43 characters).
  std::string public_key_text() const;

 private:
  explicit DeviceKey(Ed25519Key key) : key_(std::move(key)) {}
  Ed25519Key key_;
};

// A new key from 32 bytes of the OS random source. A failing random source
// ends the process: a key from anything weaker must never reach the relay.
DeviceKey new_device_key();

// "kiv on {host name}", cut to 64 characters; "kiv on this computer" when the
// host name is blank or can't be had.
std::string default_device_name();
// The same rule applied to a given host name.
std::string device_name_for_host(std::optional<std::string_view> host);
