// The OS credential store: KeychainEntry and its errors, declared once for
// both back ends; the errors are sorted once, in keychain_errors.cpp. On Linux
// the Secret Service (gnome-keyring, KeePassXC, ...) through libsecret
// (secret_service_posix.cpp). One item per secret in the default collection,
// with the attributes service = "velmora" and username = the secret name, so
// `secret-tool lookup service velmora username device-key` finds it. The
// connection is set up once per process and kept; every call is bounded in
// time and never prompts: a locked collection or item is reported as
// KeychainUnavailable, never as "no entry". Safe from any thread. On Windows
// the same entries live in the Credential Manager (secret_service_windows.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "secret.h"

inline constexpr std::string_view kKeychainService = "velmora";

// An error of the credential store, sorted by what the program tells the user.
struct KeychainError {
  enum class Kind : std::uint8_t {
    Platform,         // no session bus, no Secret Service, a broken or timed-out call
    NoStorageAccess,  // the collection or item is locked, or access was refused
    NoDefaultStore,   // the service has no default collection
    BadEncoding,      // a stored secret that is not UTF-8 text
    Ambiguous,        // more than one item for one secret
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;  // the store's own description
};

// Platform, NoStorageAccess and NoDefaultStore give KeychainUnavailable; the
// rest KeychainFailed. Both carry the store's text.
AppError map_keychain_error(const KeychainError& error);

// The handle of one secret's item: (service "velmora", user = the name).
class KeychainEntry {
 public:
  const std::string& name() const { return name_; }

  Result<void> set_text(std::string_view value) const;
  // None when there is no item.
  Result<std::optional<Secret>> get_text() const;
  // Removing a missing item succeeds.
  Result<void> remove() const;

 private:
  friend Result<KeychainEntry> keychain_entry(std::string_view name);
  explicit KeychainEntry(std::string name, std::string collection_path)
      : name_(std::move(name)), collection_path_(std::move(collection_path)) {}
  std::string name_;
  std::string collection_path_;  // D-Bus path of the default collection
};

// The entry of a secret, after the once-per-process set-up; a failed set-up,
// no default collection or a locked one give KeychainUnavailable.
Result<KeychainEntry> keychain_entry(std::string_view name);
