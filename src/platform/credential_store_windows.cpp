// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

#include "platform/credential_store.h"
#include "platform/error_text.h"
#include "platform/win32.h"
#include "proto/utf8.h"

namespace {

// The store's limits on names (in UTF-16 units).
constexpr std::size_t kMaxTargetLength = 32767;
// Both limits are in UTF-16 units, as name_for_store measures them.
constexpr std::size_t kMaxUserNameLength = 513;

// ERROR_NO_SUCH_LOGON_SESSION gives NoStorageAccess, and every other code gives PlatformFailure,
// both carrying the system's text.
CredentialError error_for(DWORD code) {
  const std::string text = system_error_text(win32::error_of(code));
  if (code == ERROR_NO_SUCH_LOGON_SESSION) {
    return {CredentialError::Kind::NoStorageAccess, "the Windows Credential Manager can't be used here: " + text};
  }
  return {CredentialError::Kind::PlatformFailure, "the Windows Credential Manager failed: " + text};
}

// Measures after the UTF-16 conversion, so a character outside the Basic Multilingual Plane counts
// as two units. `what` names the field in the message.
std::expected<std::wstring, CredentialError> name_for_store(std::string_view name, std::size_t limit,
                                                            const char* what) {
  std::wstring wide = win32::to_wide(name);
  if (wide.size() > limit) {
    return std::unexpected(CredentialError{CredentialError::Kind::TooLong, std::string("the credential's ") + what +
                                                                               " is longer than the store allows (" +
                                                                               std::to_string(limit) + " characters)"});
  }
  return wide;
}

// Wipes a UTF-16 text's whole allocation.
void wipe(std::u16string& text) {
  // Wipes up to the capacity, not the size, so no earlier, longer content survives past the
  // current length.
  SecureZeroMemory(text.data(), text.capacity() * sizeof(char16_t));
  text.clear();
}

}  // namespace

std::expected<std::optional<Secret>, CredentialError> read_generic_credential(std::string_view target) {
  auto target_name = name_for_store(target, kMaxTargetLength, "target name");
  if (!target_name) return std::unexpected(target_name.error());
  PCREDENTIALW credential = nullptr;
  if (!::CredReadW(target_name->c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    const DWORD code = ::GetLastError();
    // A missing credential isn't an error: it gives an empty optional.
    if (code == ERROR_NOT_FOUND) return std::optional<Secret>();
    return std::unexpected(error_for(code));
  }
  const DWORD size = credential->CredentialBlobSize;
  std::u16string text;
  // The text is copied only for an even size. An odd size is refused below, after the system's
  // buffer has been wiped and freed, so that buffer is wiped on both paths.
  if (size % 2 == 0) {
    text.reserve(size / 2);
    text.assign(reinterpret_cast<const char16_t*>(credential->CredentialBlob), size / 2);
  }
  if (credential->CredentialBlob != nullptr) SecureZeroMemory(credential->CredentialBlob, size);
  ::CredFree(credential);
  if (size % 2 != 0) {
    return std::unexpected(CredentialError{CredentialError::Kind::BadEncoding,
                                           "the stored secret isn't UTF-16 text (an odd number of bytes)"});
  }
  // Keep passes a lone surrogate through in a form that is_valid_utf8 rejects, which is how the
  // second BadEncoding is found.
  std::string utf8 = utf16_to_utf8(text, UnpairedSurrogate::Keep);
  wipe(text);
  if (!is_valid_utf8(utf8)) {
    wipe_string(utf8);
    return std::unexpected(
        CredentialError{CredentialError::Kind::BadEncoding, "the stored secret isn't UTF-16 text (a lone surrogate)"});
  }
  return std::optional<Secret>(Secret::adopt(utf8));
}

std::expected<void, CredentialError> write_generic_credential(std::string_view target, std::string_view user_name,
                                                              const Secret& secret) {
  auto target_name = name_for_store(target, kMaxTargetLength, "target name");
  if (!target_name) return std::unexpected(target_name.error());
  auto user = name_for_store(user_name, kMaxUserNameLength, "user name");
  if (!user) return std::unexpected(user.error());
  std::u16string blob = utf8_to_utf16(secret.view());
  // The limit is in bytes of UTF-16. 1280 ASCII characters give 2560 bytes and pass, 1281 give
  // 2562 and are refused. A character beyond the Basic Multilingual Plane costs 4 bytes.
  if (blob.size() * sizeof(char16_t) > kMaxCredentialSecretBytes) {
    wipe(blob);
    return std::unexpected(CredentialError{CredentialError::Kind::TooLong,
                                           "the secret is longer than the store allows (" +
                                               std::to_string(kMaxCredentialSecretBytes) + " bytes of UTF-16)"});
  }
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target_name->data();
  credential.UserName = user->data();
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(char16_t));
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
  credential.Persist = CRED_PERSIST_ENTERPRISE;
  const BOOL written = ::CredWriteW(&credential, 0);
  // The error code is taken right after CredWriteW, so no later call can replace it, and the blob
  // is wiped on both the success and the failure paths.
  const DWORD code = ::GetLastError();
  wipe(blob);
  if (!written) return std::unexpected(error_for(code));
  return {};
}

std::expected<bool, CredentialError> delete_generic_credential(std::string_view target) {
  auto target_name = name_for_store(target, kMaxTargetLength, "target name");
  if (!target_name) return std::unexpected(target_name.error());
  // A missing credential gives false, so deleting twice is not an error.
  if (::CredDeleteW(target_name->c_str(), CRED_TYPE_GENERIC, 0)) return true;
  const DWORD code = ::GetLastError();
  if (code == ERROR_NOT_FOUND) return false;
  return std::unexpected(error_for(code));
}
