// What the Windows platform tests share: the helper program beside the test
// binary, named events to wait for what a child did, and access lists read
// and set.
#pragma once

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace wintest {

inline std::filesystem::path helper() { return executable_path()->parent_path() / "platform_test_helper.exe"; }

// An event with a name unique to this process, closed when dropped.
class NamedEvent {
 public:
  NamedEvent() {
    static int count = 0;
    name_ = "kiv-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++count);
    handle_ = ::CreateEventW(nullptr, TRUE, FALSE, std::wstring(name_.begin(), name_.end()).c_str());
  }
  ~NamedEvent() { ::CloseHandle(handle_); }
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  const std::string& name() const { return name_; }
  void set() { ::SetEvent(handle_); }
  // Waits for the event; a generous bound only so that a broken child can't hang the run.
  bool wait() { return ::WaitForSingleObject(handle_, 120000) == WAIT_OBJECT_0; }

 private:
  std::string name_;
  HANDLE handle_ = nullptr;
};

// The SIDs ("S-1-5-18") that the access list of `path` grants anything to,
// in its order; {"everyone"} when it has no list at all.
inline std::vector<std::string> granted_sids(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor) != ERROR_SUCCESS) {
    return {"unreadable"};
  }
  std::vector<std::string> sids;
  if (dacl == nullptr) sids.push_back("everyone");
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    ::GetAce(dacl, i, &entry);
    const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    if ((ace->Header.AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    wchar_t* text = nullptr;
    ::ConvertSidToStringSidW(const_cast<DWORD*>(&ace->SidStart), &text);
    sids.push_back(std::string(text, text + ::wcslen(text)));
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return sids;
}

// This user's SID as text.
inline std::string user_sid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  std::vector<std::uint64_t> user(64);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size() * 8), &size);
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text);
  std::string sid(text, text + ::wcslen(text));
  ::LocalFree(text);
  return sid;
}

// The SIDs a private folder or file may grant to: this user, SYSTEM and the administrators.
inline bool only_private_sids(const std::vector<std::string>& sids) {
  bool user = false;
  for (const std::string& sid : sids) {
    if (sid == user_sid()) {
      user = true;
    } else if (sid != "S-1-5-18" && sid != "S-1-5-32-544") {
      return false;
    }
  }
  return user;
}

// Sets an access list on `path` given as SDDL ("D:P(A;OICI;FA;;;WD)": everyone,
// passed on to what is made inside).
inline bool set_access_list(const std::filesystem::path& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    return false;
  }
  const bool set = ::SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor) != 0;
  ::LocalFree(descriptor);
  return set;
}

}  // namespace wintest
