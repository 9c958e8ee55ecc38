// The key store: the program's named secrets, kept in the OS credential store
// (the Secret Service on Linux) or, with KIV_KEYSTORE=file, in the plain
// secrets file. Callers see get, set and delete by name on either side. There
// is no cache: every operation goes to the store or the file afresh. Safe
// from any thread; the OS side's one-time set-up is guarded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "error.h"
#include "secret.h"

struct Keystore {
  enum class Kind : std::uint8_t { Keychain, File };
  Kind kind = Kind::Keychain;
  std::filesystem::path file_path;  // File only: the secrets file

  static Keystore keychain() { return {Kind::Keychain, {}}; }
  static Keystore file(std::filesystem::path path) { return {Kind::File, std::move(path)}; }
  bool operator==(const Keystore&) const = default;
};

// The names of the secrets the program keeps.
inline constexpr std::string_view kDeviceKeySecret = "device-key";
inline constexpr std::string_view kDayCredentialSecret = "day-credential";
inline constexpr std::string_view kNextDayCredentialSecret = "next-day-credential";
inline constexpr std::string_view kLocalProxyKeySecret = "local-proxy-key";

// The secret stored under `name`, or none. The caller owns the returned copy.
Result<std::optional<Secret>> keystore_get(const Keystore& store, std::string_view name);
// Stores `value` under `name`, replacing any earlier value.
Result<void> keystore_set(const Keystore& store, std::string_view name, std::string_view value);
// Removes the secret `name`; removing one that isn't there succeeds.
Result<void> keystore_delete(const Keystore& store, std::string_view name);

// Sets up the OS credential store's front end now (once per process) and
// reports a failed set-up as KeychainUnavailable.
Result<void> keychain_store_ready();
