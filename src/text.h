// Small text helpers shared by every module: ASCII case, blanks and visible
// ASCII (the header rules), and paths as UTF-8 text. UTF-8 and Unicode white
// space are in proto/utf8.h. Pure functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view text);

// Equal texts when ASCII letters are compared without regard to case (other
// bytes must match exactly).
bool ascii_iequals(std::string_view a, std::string_view b);

// Removes spaces and tabs (an HTTP header value's blanks) from both ends.
std::string_view trim_blanks(std::string_view text);

// Every byte visible ASCII (0x20 to 0x7E) or a tab: the bytes a header value
// may hold to be read as text.
bool is_visible_ascii_or_tab(std::string_view text);

// A path as UTF-8 text, for messages and the texts the program writes: the
// bytes of a narrow path (invalid UTF-8 replaced by U+FFFD), or the UTF-16 of
// a wide one converted (a lone surrogate becoming U+FFFD). Never throws, unlike
// path::string() where paths are wide. Paths are built from UTF-8 text with
// path_from_utf8 (platform/paths.h).
std::string path_text(const std::filesystem::path& path);
