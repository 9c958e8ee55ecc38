// UTF-8: the one place that decodes, checks, counts, repairs and trims it.
// Well-formed means no overlong forms, no surrogates and nothing past
// U+10FFFF. Header-only and standard library only, so that the protocol
// library and the program's base layer (error texts) share it without either
// linking the other. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Decodes the scalar value that starts at text[i] into `out`; returns its
// length in bytes, or 0 when the bytes there are not well-formed UTF-8.
inline std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& out) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = byte(i);
  const std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMinForLength[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  out = c;
  return len;
}

// Appends the UTF-8 form of a scalar value (below U+110000, not a surrogate).
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Whether the bytes are well-formed UTF-8.
inline bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t len = decode_utf8(bytes, i, c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Number of Unicode scalar values in valid UTF-8 text (invalid bytes count one each).
inline std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    char32_t c = 0;
    const std::size_t len = decode_utf8(text, i, c);
    i += len == 0 ? 1 : len;
  }
  return count;
}

// Decodes bytes as UTF-8, each invalid sequence replaced by U+FFFD: a
// truncated sequence is one replacement for its longest valid prefix, any
// other bad byte one replacement of its own (the "maximal subpart" rule).
inline std::string utf8_lossy(std::string_view bytes) {
  // Length of the valid sequence at the start of s, or minus the length of
  // the invalid prefix that one replacement stands for.
  const auto sequence = [](std::string_view s) -> int {
    const auto c = static_cast<std::uint8_t>(s[0]);
    if (c < 0x80) return 1;
    int need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return -1;
    }
    for (int i = 1; i <= need; ++i) {
      if (static_cast<std::size_t>(i) >= s.size()) return -i;
      const auto x = static_cast<std::uint8_t>(s[static_cast<std::size_t>(i)]);
      if (i == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) return -i;
    }
    return need + 1;
  };
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int n = sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

// Whether a scalar value has the Unicode White_Space property.
inline bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Removes Unicode white space (the White_Space property) from both ends of a
// UTF-8 text. Bytes that are not valid UTF-8 are kept as they are.
inline std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t len = decode_utf8(text, begin, c);
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The one sequence that can end at end - 1: the first length that decodes.
    std::size_t len = 1;
    char32_t c = 0;
    while (len <= 4 && len <= end && decode_utf8(text, end - len, c) != len) ++len;
    if (len > 4 || len > end || !is_white_space(c)) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}
