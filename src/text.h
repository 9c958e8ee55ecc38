// Small text helpers shared by every module: ASCII case, blanks and visible
// ASCII (the header rules), UTF-16 conversions, and paths as UTF-8 text.
// UTF-8 and Unicode white space are in proto/utf8.h. Pure functions; safe
// from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// Lower-cases an ASCII letter; any other byte is kept.
inline char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view text);

// Equal texts when ASCII letters are compared without regard to case (other
// bytes must match exactly). Inline: header names are compared with it many
// times a request, most of them told apart by their lengths alone.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

// Removes spaces and tabs (an HTTP header value's blanks) from both ends.
std::string_view trim_blanks(std::string_view text);

// Every byte visible ASCII (0x20 to 0x7E) or a tab: the bytes a header value
// may hold to be read as text.
bool is_visible_ascii_or_tab(std::string_view text);

// UTF-8 to UTF-16, the text of the Windows API (used at the platform boundary).
// Ill-formed UTF-8 becomes U+FFFD, as utf8_lossy repairs it. The result is
// reserved at its largest size up front, so converting a secret leaves no
// reallocated copy behind (the caller wipes the result).
std::u16string utf8_to_utf16(std::string_view utf8);

// What becomes of a surrogate that has no partner.
enum class UnpairedSurrogate {
  Replace,  // U+FFFD
  Keep,     // its three-byte generalized UTF-8 form, which every UTF-8 check refuses
};

// UTF-16 to UTF-8, reserved at its largest size up front as above.
std::string utf16_to_utf8(std::u16string_view utf16, UnpairedSurrogate unpaired = UnpairedSurrogate::Replace);

// A path as UTF-8 text, for messages and the texts the program writes: the
// bytes of a narrow path (invalid UTF-8 replaced by U+FFFD), or the UTF-16 of
// a wide one converted (a lone surrogate becoming U+FFFD). Never throws, unlike
// path::string() where paths are wide. Paths are built from UTF-8 text with
// path_from_utf8 (platform/paths.h).
std::string path_text(const std::filesystem::path& path);
