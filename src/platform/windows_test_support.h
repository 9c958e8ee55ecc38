// What the Windows platform tests share: the helper program beside the test
// binary, and named events to wait for what a child did.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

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

}  // namespace wintest
