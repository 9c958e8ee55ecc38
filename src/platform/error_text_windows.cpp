#include <optional>

#include "platform/error_text.h"
#include "platform/win32.h"
#include "proto/utf8.h"

namespace {

// The text on one line: each run of line breaks inside becomes one blank;
// blanks and line breaks at either end go, then one final full stop.
std::string one_line(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  bool in_break = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      in_break = true;
      continue;
    }
    if (in_break && !line.empty() && line.back() != ' ') line += ' ';
    in_break = false;
    line += c;
  }
  std::string_view kept = trim_white_space(line);
  if (!kept.empty() && kept.back() == '.') kept.remove_suffix(1);
  return std::string(trim_white_space(kept));
}

// The system's message for a Win32 or Winsock code in the user's language;
// none when the system has no text for it.
std::optional<std::string> formatted_message(int code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return std::nullopt;
  std::string text = win32::from_wide(std::wstring_view(buffer, length));
  ::LocalFree(buffer);
  return text;
}

// A library's own text (errno texts, Asio's, OpenSSL's), made safe to show.
std::string library_text(const std::string& message) { return one_line(utf8_lossy(message)); }

}  // namespace

std::string system_error_text(const std::error_code& error) {
  if (error.category() == std::system_category()) {
    if (auto text = formatted_message(error.value())) return one_line(*text);
  }
  return library_text(error.message());
}

std::string system_error_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category()) {
    if (auto text = formatted_message(error.value())) return one_line(*text);
    return library_text(error.message());
  }
  // Any other category by way of the standard form, which also unwraps a
  // std::error_code that Boost carries.
  return system_error_text(static_cast<std::error_code>(error));
}
