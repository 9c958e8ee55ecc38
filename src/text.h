// Small text helpers shared by every module: ASCII case, blanks and visible
// ASCII (the header rules), and Unicode white space trimming. Pure functions;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

// Removes Unicode white space (the White_Space property) from both ends of a
// UTF-8 text. Bytes that are not valid UTF-8 are kept as they are.
std::string_view trim_white_space(std::string_view text);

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

// Number of Unicode scalar values in valid UTF-8 text (invalid bytes count one each).
std::size_t utf8_length(std::string_view text);
