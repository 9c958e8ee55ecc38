// The local key, which every request to the proxy must carry, and the proxy
// fingerprint, which tells `kiv token` whether the proxy on the port is the one
// it would start now (same version, same executable file, same settings).
// Safe from any thread; local_proxy_key creates a missing key under token.lock,
// so runs that start at once all end with the same stored key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_env.h"
#include "error.h"
#include "proxy/trust.h"
#include "secret.h"

struct Config;

// The stored local-proxy-key, or a new "kiv-local-" key of 32 random bytes
// (53 characters) stored under that name, made while token.lock is held (so
// the caller must not hold it). A stored value of any form is used as it is.
Result<Secret> local_proxy_key(const AppEnv& env);

// A file's last-modification time as decimal nanoseconds since the epoch;
// none when its metadata can't be read.
std::optional<std::string> modification_time_text(const std::filesystem::path& path);

// The bytes the fingerprint digests: the version, the executable's time text
// (when known), then 0x00 + api_url, 0x00 + device_id, 0x00 + relay_url, 0x01 +
// each pin, and 0x02 + the test-CA path when there is one.
std::string fingerprint_input(std::optional<std::string_view> exe_time, std::string_view api_url,
                              std::string_view device_id, std::string_view relay_url, const ModelApiTrust& trust);

// 64 lowercase hex digits of the SHA-256 of the fingerprint input of this
// running executable. Never fails.
std::string proxy_fingerprint(const Config& config, const ModelApiTrust& trust);
