// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

// Removes Unicode white space (the White_Space property) from both ends of a
// UTF-8 text. Bytes that are not valid UTF-8 are kept as they are.
std::string_view trim_white_space(std::string_view text);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text (invalid bytes count one each).
std::size_t utf8_length(std::string_view text);
