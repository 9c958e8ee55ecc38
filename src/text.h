// Small ASCII text helpers shared by every module: case, blanks and visible
// ASCII (the header rules). UTF-8 and Unicode white space are in
// proto/utf8.h. Pure functions; safe from any thread.
#pragma once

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
