// The Windows Credential Manager's generic credentials (Windows only: the
// other systems' builds have no definitions). Names and secrets are UTF-8;
// the store holds them as UTF-16. A credential is written with persistence
// enterprise (it roams with the user's profile), its secret as UTF-16 text of
// at most kMaxCredentialSecretBytes bytes. Every buffer that held a secret is
// wiped. Safe from any thread; the store itself serialises writers.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "secret.h"

inline constexpr std::size_t kMaxCredentialSecretBytes = 2560;

struct CredentialError {
  enum class Kind {
    PlatformFailure,  // the store failed (the system's error)
    NoStorageAccess,  // the store can't be used in this logon session
    BadEncoding,      // a stored secret that isn't UTF-16 text
    TooLong,          // a secret, target or user name beyond the store's limits
  };
  Kind kind = Kind::PlatformFailure;
  std::string message;  // the system's text, or what was wrong
};

// The secret of the generic credential named `target`; none when there is
// no such credential ("no entry").
std::expected<std::optional<Secret>, CredentialError> read_generic_credential(std::string_view target);

// Creates the generic credential `target`, or replaces it, with `user_name`
// and `secret`.
std::expected<void, CredentialError> write_generic_credential(std::string_view target, std::string_view user_name,
                                                              const Secret& secret);

// Deletes the generic credential `target`: true when it existed, false when
// there was none.
std::expected<bool, CredentialError> delete_generic_credential(std::string_view target);
