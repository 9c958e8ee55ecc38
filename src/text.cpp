/*
 * Text helpers: ASCII lowering and trimming, conversions between UTF-8 and UTF-16 that never fail,
 * a fast check for visible ASCII or tab, and paths as UTF-8 text. Invalid UTF-8 is first repaired
 * with utf8_lossy, so decoding only meets valid input. Unpaired UTF-16 surrogates are either
 * replaced with U+FFFD or kept in their three-byte form, as the caller chooses.
 */
#include "text.h"

#include <cstdint>
#include <cstring>

#include "proto/utf8.h"

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = ascii_lower_char(ch);
  return out;
}

// Only spaces and tabs are trimmed; line breaks stay.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::u16string utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  // Each UTF-8 byte yields at most one UTF-16 unit, since a four-byte sequence gives two units, so
  // this reserve is always enough.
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
        // For U+1F600: c - 0x10000 = 0xF600, the high unit is 0xD800 + 0x3D = 0xD83D, and the low
        // unit is 0xDC00 + 0x200 = 0xDE00.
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
  // Three bytes per unit is the most: a single unit needs up to three bytes, and a surrogate pair
  // (two units) needs four.
  out.reserve(3 * utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char32_t unit = utf16[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      // The reverse of the split: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
      ++i;
    } else if (high || low) {
      if (unpaired == UnpairedSurrogate::Replace) {
        append_utf8(out, 0xFFFD);
      } else {
        // Keep writes the lone surrogate's own three-byte form, which strict UTF-8 forbids; 0xD800
        // gives ED A0 80.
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
  const auto visible_or_tab = [](unsigned char byte) { return byte == '\t' || (byte >= 0x20 && byte <= 0x7E); };
  // Eight bytes at a time while none is below 0x20 or above 0x7E (a tab is
  // looked at byte by byte): a header's key or host is checked on every request.
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    // A byte below 0x20 becomes 0x80 or more after subtracting 0x20 while its own top bit was
    // clear, as with 0x1F giving 0xFF. A tab is caught here too.
    const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighBits;
    // Adding 1 gives 0x7F the top bit, and "| word" catches bytes that already had it. A carry or
    // borrow between bytes can only flag too much, which just sends the word to the exact byte
    // loop.
    const std::uint64_t above_tilde = ((word + kOnes * (0x7F - 0x7E)) | word) & kHighBits;
    if ((below_space | above_tilde) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j) {
      if (!visible_or_tab(static_cast<unsigned char>(text[j]))) return false;
    }
  }
  // The last fewer than eight bytes are checked one at a time.
  for (; i < text.size(); ++i) {
    if (!visible_or_tab(static_cast<unsigned char>(text[i]))) return false;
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
    // Narrow paths are plain bytes that need not be UTF-8, so they go through utf8_lossy.
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(native.data()), native.size()));
  } else {
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
  }
}
