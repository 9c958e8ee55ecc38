#include "platform/console.h"
#include "platform/win32.h"

namespace {

HANDLE stream_handle(int fd) {
  switch (fd) {
    case 0:
      return ::GetStdHandle(STD_INPUT_HANDLE);
    case 1:
      return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case 2:
      return ::GetStdHandle(STD_ERROR_HANDLE);
    default:
      return nullptr;
  }
}

}  // namespace

std::error_code write_standard_stream(int fd, std::string_view bytes) {
  const HANDLE handle = stream_handle(fd);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return win32::error_of(ERROR_INVALID_HANDLE);
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    // A console shows UTF-16 text whatever its code page; pipes and files get the bytes.
    std::wstring text = win32::to_wide(bytes);
    std::wstring_view left = text;
    while (!left.empty()) {
      DWORD written = 0;
      const DWORD chunk = left.size() > 8192 ? 8192 : static_cast<DWORD>(left.size());
      if (!::WriteConsoleW(handle, left.data(), chunk, &written, nullptr)) return win32::last_error();
      left.remove_prefix(written);
    }
    return {};
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = bytes.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(bytes.size());
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return win32::last_error();
    bytes.remove_prefix(written);
  }
  return {};
}

bool is_terminal(int fd) {
  const HANDLE handle = stream_handle(fd);
  DWORD mode = 0;
  if (handle == nullptr || !::GetConsoleMode(handle, &mode)) return false;
  if (fd == 0 || (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}
