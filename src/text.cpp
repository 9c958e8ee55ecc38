#include "text.h"

#include "proto/utf8.h"

namespace {

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = ascii_lower_char(ch);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::u16string utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  const auto append = [&](std::string_view valid) {
    char32_t c = 0;
    for (std::size_t i = 0; i < valid.size();) {
      const std::size_t length = decode_utf8(valid, i, c);
      if (length == 0) {
        // Only a repaired text reaches here; stay safe anyway.
        out.push_back(u'\uFFFD');
        ++i;
        continue;
      }
      i += length;
      if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
      } else {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
      }
    }
  };
  if (is_valid_utf8(utf8)) {
    append(utf8);
  } else {
    std::string repaired = utf8_lossy(utf8);
    out.reserve(repaired.size());
    append(repaired);
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view utf16, UnpairedSurrogate unpaired) {
  std::string out;
  out.reserve(3 * utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char32_t unit = utf16[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
      ++i;
    } else if (high || low) {
      if (unpaired == UnpairedSurrogate::Replace) {
        append_utf8(out, 0xFFFD);
      } else {
        out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
        out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
      }
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

bool is_visible_ascii_or_tab(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// Paths are narrow bytes or wide UTF-16 units, whichever the system's path
// type holds (wide ones are UTF-16); the branch not taken is compiled but
// never runs.
std::string path_text(const std::filesystem::path& path) {
  const auto& native = path.native();
  using Unit = std::filesystem::path::value_type;
  if constexpr (sizeof(Unit) == 1) {
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(native.data()), native.size()));
  } else {
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
  }
}
