// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <memory>

#include "platform/win32.h"

namespace win32 {

// Builds a security descriptor whose DACL grants full file access only to the token's user, Local
// System and the built-in Administrators. When a step fails, the error is kept in error_ and the
// later steps are skipped. With folder true, each entry is inherited by the files and folders made
// inside.
PrivateAccess::PrivateAccess(bool folder) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    error_ = last_error();
    return;
  }
  const Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // Storage is counted in uint64_t units and rounded up, so the TOKEN_USER laid over it is
  // aligned: a size of 44 bytes gives 44/8+1 = 6 words, which is 48 bytes.
  user_.resize(size / sizeof(std::uint64_t) + 1);
  if (!::GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size)) {
    error_ = last_error();
    return;
  }
  DWORD system_size = sizeof system_;
  DWORD administrators_size = sizeof administrators_;
  if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_, &system_size) ||
      !::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators_, &administrators_size)) {
    error_ = last_error();
    return;
  }
  const PSID sids[] = {reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid, system_, administrators_};
  DWORD acl_size = sizeof(ACL);
  // An ACCESS_ALLOWED_ACE already holds the first DWORD of its SID in SidStart. So each entry
  // costs the struct size, less that DWORD, plus the full SID length.
  for (PSID sid : sids) acl_size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
  acl_.resize(acl_size / sizeof(std::uint64_t) + 1);
  const auto acl = reinterpret_cast<PACL>(acl_.data());
  const DWORD inherited = folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
  bool made = ::InitializeAcl(acl, acl_size, ACL_REVISION) != 0;
  for (PSID sid : sids) made = made && ::AddAccessAllowedAceEx(acl, ACL_REVISION, inherited, FILE_ALL_ACCESS, sid);
  made = made && ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
         ::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
         ::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  if (!made) {
    error_ = last_error();
    return;
  }
  attributes_ = {sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
}

// True only when sid is one of the three granted SIDs; a descriptor that failed to build admits
// none.
bool PrivateAccess::admits(PSID sid) const {
  if (error_) return false;
  return ::EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid) ||
         ::EqualSid(sid, const_cast<std::uint64_t*>(system_)) ||
         ::EqualSid(sid, const_cast<std::uint64_t*>(administrators_));
}

// Tells whether the file's DACL grants anything to a SID other than the three that PrivateAccess
// names. A null DACL gives everyone access, so it counts as admitting others.
std::expected<bool, std::error_code> admits_others(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                             &dacl, nullptr, &descriptor);
  if (read != ERROR_SUCCESS) return std::unexpected(error_of(read));
  // dacl points inside the descriptor that GetNamedSecurityInfoW allocated, so the descriptor must
  // stay alive until the loop ends.
  const std::unique_ptr<void, decltype(&::LocalFree)> owned(descriptor, &::LocalFree);
  if (dacl == nullptr) return true;
  const PrivateAccess ours(false);
  if (ours.error()) return std::unexpected(ours.error());
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return std::unexpected(last_error());
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // applies only to what is made inside
    switch (header->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        continue;  // a denial lets no one in
      case ACCESS_ALLOWED_ACE_TYPE:
        // SidStart is where the entry's SID begins, so its address serves as the SID.
        if (ours.admits(&const_cast<ACCESS_ALLOWED_ACE*>(static_cast<const ACCESS_ALLOWED_ACE*>(entry))->SidStart)) {
          continue;
        }
        return true;
      default:
        return true;  // another kind of grant: taken as one for someone else
    }
  }
  return false;
}

// SetFileSecurityW, not SetNamedSecurityInfoW: wine applies only the former to files.
std::error_code make_private(const std::filesystem::path& path, bool folder) {
  // The DACL is written as protected, so the file keeps only the three grants and loses the ones
  // it inherited.
  PrivateAccess access(folder);
  if (access.error()) return access.error();
  if (!::SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                          access.descriptor())) {
    return last_error();
  }
  return {};
}

}  // namespace win32
