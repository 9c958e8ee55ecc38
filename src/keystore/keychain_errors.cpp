// The one sorting of OS credential-store errors, shared by its back ends (the
// Secret Service, the Credential Manager).
#include "keystore/secret_service.h"

AppError map_keychain_error(const KeychainError& error) {
  switch (error.kind) {
    case KeychainError::Kind::Platform:
    case KeychainError::Kind::NoStorageAccess:
    case KeychainError::Kind::NoDefaultStore:
      return AppError::keychain_unavailable(error.text);
    case KeychainError::Kind::BadEncoding:
    case KeychainError::Kind::Ambiguous:
    case KeychainError::Kind::Other:
      break;
  }
  return AppError::keychain_failed(error.text);
}
