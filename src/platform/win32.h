// Helpers shared by the Windows sources of platform/ (and the test helpers'
// child processes): UTF-16 conversion, owned handles, the last error, process
// creation, and the access list of private folders and files.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "text.h"

namespace win32 {

inline std::wstring to_wide(std::string_view utf8) {
  const std::u16string text = utf8_to_utf16(utf8);
  return std::wstring(text.begin(), text.end());
}

inline std::string from_wide(std::wstring_view text, UnpairedSurrogate unpaired = UnpairedSurrogate::Replace) {
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()), unpaired);
}

inline std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }
inline std::error_code error_of(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

// A handle closed when dropped; null and INVALID_HANDLE_VALUE both mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset(HANDLE handle = nullptr) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The standard streams a child gets; each handle must be inheritable.
struct ChildStreams {
  HANDLE input;
  HANDLE output;
  HANDLE error;
};

// The null device opened for `access`, inheritable, to hand to a child.
Handle open_null_device(DWORD access);

// The program to start: a name without a folder, with `search`, is looked up
// in the system folder and then in PATH (".exe" added when it has no
// extension); never in the current folder. Otherwise the path as it is.
std::expected<std::wstring, std::error_code> find_program(const std::filesystem::path& program, bool search);

// The attribute list (PROC_THREAD_ATTRIBUTE_HANDLE_LIST) that names the only
// handles a child started with it inherits, for STARTUPINFOEXW; a handle
// given twice is named once. get() is null when the list couldn't be made,
// and GetLastError then says why.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles);
  ~InheritList();
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::unique_ptr<char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Starts `application` with a command line of its own name and `args`
// (quoted for the C runtime's split), `flags` for CreateProcessW, and the
// given standard streams. No other handle of ours is inherited: the child
// gets exactly the three handles (PROC_THREAD_ATTRIBUTE_HANDLE_LIST).
std::expected<PROCESS_INFORMATION, std::error_code> create_process(const std::wstring& application,
                                                                   const std::vector<std::string>& args, DWORD flags,
                                                                   const ChildStreams& streams);

// The security descriptor of the program's private folders and files: a
// protected access list that admits only this user, SYSTEM and the
// administrators, with full control (for a folder, inherited by what is
// made in it). The Windows form of modes 0700 and 0600. Not movable: the
// descriptor points into the object.
class PrivateAccess {
 public:
  explicit PrivateAccess(bool folder);
  PrivateAccess(const PrivateAccess&) = delete;
  PrivateAccess& operator=(const PrivateAccess&) = delete;

  // Empty when the descriptor was made; otherwise the system's error.
  std::error_code error() const { return error_; }
  // For CreateFileW and CreateDirectoryW (not inheritable).
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  PSECURITY_DESCRIPTOR descriptor() { return &descriptor_; }
  // Whether the access list admits `sid`: this user, SYSTEM or the administrators.
  bool admits(PSID sid) const;

 private:
  static constexpr std::size_t kSidWords = (SECURITY_MAX_SID_SIZE + 7) / 8;
  std::vector<std::uint64_t> user_;  // TOKEN_USER, aligned
  std::uint64_t system_[kSidWords] = {};
  std::uint64_t administrators_[kSidWords] = {};
  std::vector<std::uint64_t> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  std::error_code error_;
};

// Whether the access list of `path` lets in anyone beside this user, SYSTEM
// and the administrators (no access list at all lets in everyone).
std::expected<bool, std::error_code> admits_others(const std::filesystem::path& path);

// Gives the existing file or folder at `path` the private access list.
std::error_code make_private(const std::filesystem::path& path, bool folder);

}  // namespace win32
