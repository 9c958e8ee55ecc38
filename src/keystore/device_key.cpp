#include "keystore/device_key.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdlib>

#include "platform/command_runner.h"
#include "platform/console.h"
#include "platform/files.h"
#include "proto/base64url.h"
#include "proto/utf8.h"

namespace {

constexpr std::size_t kMaxNameChars = 64;

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == count) return text.substr(0, i);
  }
  return text;
}

}  // namespace

std::optional<DeviceKey> DeviceKey::from_seed(std::span<const std::uint8_t> seed) {
  auto key = Ed25519Key::from_seed(seed);
  if (!key) return std::nullopt;
  return DeviceKey(std::move(*key));
}

Secret DeviceKey::stored_text() const {
  std::string text = base64url_encode(seed());
  return Secret::adopt(text);
}

std::string DeviceKey::public_key_text() const { return base64url_encode(public_key()); }

DeviceKey new_device_key() {
  std::array<std::uint8_t, DeviceKey::kSeedSize> seed{};
  if (!os_random_bytes(seed)) {
    write_stderr("kiv: the OS random source failed; no device key can be made\n");
    std::abort();
  }
  auto key = DeviceKey::from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!key) {
    write_stderr("kiv: couldn't make an Ed25519 key\n");
    std::abort();
  }
  return std::move(*key);
}

std::string device_name_for_host(std::optional<std::string_view> host) {
  // Faulty UTF-8 in a host name becomes U+FFFD, as the name goes into JSON.
  std::string text = host ? utf8_lossy(*host) : std::string();
  std::string_view trimmed = trim_white_space(text);
  std::string name = "kiv on " + std::string(trimmed.empty() ? "this computer" : trimmed);
  return std::string(first_chars(name, kMaxNameChars));
}

std::string default_device_name() {
  auto host = host_name();
  return device_name_for_host(host ? std::optional<std::string_view>(*host) : std::nullopt);
}
