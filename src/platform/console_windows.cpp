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

// The whole text in one call, so that the console gets every character whole
// (handed the UTF-8 bytes one write at a time, it reads each byte alone in
// its code page); a short write goes on from where it stopped. The UTF-16
// copy is wiped, as the text may be the local key.
std::error_code write_console(HANDLE handle, std::string_view bytes) {
  std::u16string text = utf8_to_utf16(bytes);
  std::u16string_view left = text;
  std::error_code error;
  while (!left.empty() && !error) {
    DWORD written = 0;
    const DWORD size = left.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(left.size());
    if (!::WriteConsoleW(handle, left.data(), size, &written, nullptr)) {
      error = win32::last_error();
    } else if (written == 0) {
      error = win32::error_of(ERROR_WRITE_FAULT);
    } else {
      left.remove_prefix(written);
    }
  }
  ::SecureZeroMemory(text.data(), text.size() * sizeof(char16_t));
  return error;
}

// A write that succeeds without taking a byte (a full pipe in PIPE_NOWAIT
// mode) is an error, as on the console: retried at once, it would spin for
// as long as nothing takes the bytes, for ever if nothing does.
std::error_code write_bytes(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = bytes.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(bytes.size());
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return win32::last_error();
    if (written == 0) return win32::error_of(ERROR_WRITE_FAULT);
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

std::error_code write_standard_stream(int fd, std::string_view text) {
  const HANDLE handle = stream_handle(fd);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return win32::error_of(ERROR_INVALID_HANDLE);
  if (text.empty()) return {};
  // Only a console answers GetConsoleMode; a pipe, a file or the null device gets the bytes.
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) ? write_console(handle, text) : write_bytes(handle, text);
}

bool is_terminal(int fd) {
  const HANDLE handle = stream_handle(fd);
  DWORD mode = 0;
  if (handle == nullptr || !::GetConsoleMode(handle, &mode)) return false;
  if (fd == 0 || (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}
