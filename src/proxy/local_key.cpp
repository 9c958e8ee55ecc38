#include "proxy/local_key.h"

#include <openssl/sha.h>

#include <array>
#include <cstdint>

#include "config/config.h"
#include "keystore/keystore.h"
#include "kiv_version.h"
#include "platform/command_runner.h"
#include "platform/file_times.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "proto/base64url.h"
#include "proto/bytes.h"
#include "proto/digest.h"
#include "proto/utf8.h"
#include "relay/token_lock.h"
#include "text.h"

namespace {

constexpr std::string_view kVersion = KIV_VERSION;
constexpr std::string_view kLocalKeyPrefix = "kiv-local-";

// SHA-256 through OpenSSL's low-level calls rather than EVP: `kiv token`
// digests the fingerprint at every key request, and an EVP digest (SHA256()
// too) first builds OpenSSL's algorithm tables, about 3.5 million
// instructions of a start that otherwise costs 1.5 million.
Sha256Digest fingerprint_digest(std::string_view input) {
  Sha256Digest digest{};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, input.data(), input.size());
  SHA256_Final(digest.data(), &context);
#pragma GCC diagnostic pop
  return digest;
}

}  // namespace

Result<Secret> local_proxy_key(const AppEnv& env) {
  std::optional<Secret> stored = KIV_TRY(keystore_get(env.keystore, kLocalProxyKeySecret));
  if (stored) return std::move(*stored);
  // Harnesses start several `kiv token` at once: the key is made under
  // token.lock and looked for again inside it, so every run gets the one key
  // that stays stored.
  TokenLock lock = KIV_TRY(lock_token_file(env.config_dir));
  stored = KIV_TRY(keystore_get(env.keystore, kLocalProxyKeySecret));
  if (stored) return std::move(*stored);
  std::array<std::uint8_t, 32> random{};
  if (!os_random_bytes(random)) return AppError::failed("couldn't read the system's random source");
  std::string encoded = base64url_encode(random);
  OPENSSL_cleanse(random.data(), random.size());
  std::string text;
  text.reserve(kLocalKeyPrefix.size() + encoded.size());
  text.append(kLocalKeyPrefix).append(encoded);
  wipe_string(encoded);
  Secret key = Secret::adopt(text);
  KIV_TRY(keystore_set(env.keystore, kLocalProxyKeySecret, key.view()));
  return key;
}

std::optional<std::string> modification_time_text(const std::filesystem::path& path) {
  return file_modified_time_text(path);
}

std::string fingerprint_input(std::optional<std::string_view> exe_time, std::string_view api_url,
                              std::string_view device_id, std::string_view relay_url, const ModelApiTrust& trust) {
  std::string input(kVersion);
  if (exe_time) input += *exe_time;
  for (const std::string_view part : {api_url, device_id, relay_url}) {
    input += '\0';
    input += part;
  }
  for (const std::string& pin : trust.pins) {
    input += '\x01';
    input += pin;
  }
  if (trust.test_ca) {
    input += '\x02';
    input += path_text(*trust.test_ca);
  }
  return input;
}

std::string proxy_fingerprint(const Config& config, const ModelApiTrust& trust) {
  std::optional<std::string> exe_time;
  if (const auto exe = executable_path()) exe_time = modification_time_text(*exe);
  const std::string input = fingerprint_input(exe_time, config.api_url, config.device_id, config.relay_url, trust);
  return hex_lower(fingerprint_digest(input));
}
