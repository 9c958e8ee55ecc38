/*
 * Windows versions: writes the file through a handle, ignoring the mode, flushes it, and reports
 * the first failing call's error.
 */
#include "platform/captured_run.h"
#include "platform/win32.h"

std::error_code write_file_synced(const std::filesystem::path& path, std::string_view bytes, mode_t) {
  win32::Handle file(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return win32::last_error();
  while (!bytes.empty()) {
    DWORD written = 0;
    // WriteFile takes a DWORD count, so at most 1 GiB goes per call; a 3 GiB buffer takes three
    // calls.
    const DWORD chunk = bytes.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(bytes.size());
    if (!::WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) return win32::last_error();
    bytes.remove_prefix(written);
  }
  if (!::FlushFileBuffers(file.get())) return win32::last_error();
  if (!::CloseHandle(file.release())) return win32::last_error();
  return {};
}

long current_process_id() { return static_cast<long>(::GetCurrentProcessId()); }
