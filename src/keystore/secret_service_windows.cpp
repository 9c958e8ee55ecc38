// The OS credential store on Windows: the Credential Manager, one generic
// credential per secret whose target is "{name}.velmora" and whose user name
// is the secret name (platform/credential_store.h holds the calls). It needs
// no set-up, so it is always ready; "no entry" is none for get and success for
// delete, and its errors sort as the Secret Service's do.
#include <string>

#include "keystore/keystore.h"
#include "keystore/secret_service.h"
#include "platform/credential_store.h"

namespace {

std::string target_of(std::string_view name) {
  std::string target(name);
  target.append(".").append(kKeychainService);
  return target;
}

AppError store_error(const CredentialError& error) {
  KeychainError sorted{KeychainError::Kind::Other, error.message};
  switch (error.kind) {
    case CredentialError::Kind::PlatformFailure:
      sorted.kind = KeychainError::Kind::Platform;
      break;
    case CredentialError::Kind::NoStorageAccess:
      sorted.kind = KeychainError::Kind::NoStorageAccess;
      break;
    case CredentialError::Kind::BadEncoding:
      sorted.kind = KeychainError::Kind::BadEncoding;
      break;
    case CredentialError::Kind::TooLong:
      sorted.kind = KeychainError::Kind::Other;
      break;
  }
  return map_keychain_error(sorted);
}

}  // namespace

Result<void> keychain_store_ready() { return {}; }

Result<KeychainEntry> keychain_entry(std::string_view name) { return KeychainEntry(std::string(name), std::string()); }

Result<void> KeychainEntry::set_text(std::string_view value) const {
  const Secret secret(value);
  auto written = write_generic_credential(target_of(name_), name_, secret);
  if (!written) return store_error(written.error());
  return {};
}

Result<std::optional<Secret>> KeychainEntry::get_text() const {
  auto read = read_generic_credential(target_of(name_));
  if (!read) return store_error(read.error());
  return std::move(*read);
}

Result<void> KeychainEntry::remove() const {
  auto removed = delete_generic_credential(target_of(name_));
  if (!removed) return store_error(removed.error());
  return {};
}
