#include "proxy/local_key.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>

#include "config/config.h"
#include "keystore/keystore.h"
#include "kiv_version.h"
#include "platform/command_runner.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "proto/base64url.h"
#include "proto/bytes.h"
#include "proto/digest.h"
#include "proto/utf8.h"
#include "relay/token_lock.h"

namespace {

constexpr std::string_view kVersion = KIV_VERSION;
constexpr std::string_view kLocalKeyPrefix = "kiv-local-";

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
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // Nanoseconds fit in 64 bits until the year 2262.
  const long long nanos = static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec;
  return std::to_string(nanos);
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
    input += utf8_lossy(trust.test_ca->native());
  }
  return input;
}

std::string proxy_fingerprint(const Config& config, const ModelApiTrust& trust) {
  std::optional<std::string> exe_time;
  if (const auto exe = executable_path()) exe_time = modification_time_text(*exe);
  const std::string input = fingerprint_input(exe_time, config.api_url, config.device_id, config.relay_url, trust);
  return hex_lower(sha256(input));
}
