// The reader's error texts: how a message shows a number, a string or a
// list of names, and where an error is placed (line and byte column).
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "proto/json_detail.h"
#include "proto/utf8.h"

namespace proto::json {
namespace {

// A floating-point value as the reader's messages show it: the shortest
// digits that read back to the same value, never with an exponent.
std::string display_float(double value) {
  // NaN and the infinities have no digits to rearrange, so they are named directly.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::array<char, 64> buf{};
  // Without a precision, the scientific form gives the shortest digits that read back exactly,
  // with one digit before the point: 1234.5 becomes "1.2345e+03".
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // The scientific form always has an exponent, so e is found. The digits before it are kept
  // without their point, giving "12345" in the example.
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi reads the signed exponent after the e, so "+03" gives 3 and "-02" gives -2.
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // value = 0.digits * 10^(exponent + 1)
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  // Worked cases: 0.05 is "5e-02", point -1, giving "0.05". 100 is "1e+02", digits "1", point 3,
  // giving "100". 1234.5 has point 4 of 5 digits, giving "1234.5". Zero keeps its one digit,
  // giving "0".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Code points the reader's messages show as \u{...}: controls, format
// characters and combining marks.
bool shown_escaped(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x00, 0x1f},     {0x7f, 0x9f},     {0xad, 0xad},     {0x300, 0x36f},     {0x483, 0x489},
      {0x591, 0x5bd},   {0x600, 0x605},   {0x610, 0x61a},   {0x61c, 0x61c},     {0x64b, 0x65f},
      {0x6dd, 0x6dd},   {0x70f, 0x70f},   {0x180e, 0x180e}, {0x200b, 0x200f},   {0x2028, 0x202e},
      {0x2060, 0x206f}, {0x20d0, 0x20ff}, {0xd800, 0xdfff}, {0xe000, 0xf8ff},   {0xfe00, 0xfe0f},
      {0xfe20, 0xfe2f}, {0xfeff, 0xfeff}, {0xfff0, 0xfffb}, {0xe0000, 0xe0fff}, {0xf0000, 0x10ffff},
  };
  for (const Range& r : kRanges) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}

}  // namespace

namespace detail {

// Each scalar value is shown as itself, by a short escape, or as \u{...}.
std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    char32_t c = static_cast<unsigned char>(s[i]);
    const std::size_t len = decode_utf8(s, i, c);
    // When decode_utf8 reports length 0, the cursor still moves one byte, so the loop always ends.
    i += len == 0 ? 1 : len;
    // Short escapes are tried before the range table, so NUL, tab, CR and LF use them even though
    // they lie in 0x00-0x1f.
    switch (c) {
      case U'\0':
        out += "\\0";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (shown_escaped(c)) {
      std::array<char, 16> hex{};
      const auto r = std::to_chars(hex.data(), hex.data() + hex.size(), static_cast<std::uint32_t>(c), 16);
      out += "\\u{";
      out.append(hex.data(), r.ptr);
      out += "}";
    } else {
      // Other characters keep their original bytes, which are the span from start to the advanced
      // cursor.
      out.append(s.substr(start, i - start));
    }
  }
  out += "\"";
  return out;
}

std::string one_line(std::string_view s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      std::array<char, 4> hex{};
      const auto r = std::to_chars(hex.data(), hex.data() + hex.size(), static_cast<unsigned>(c), 16);
      out += "\\u{";
      out.append(hex.data(), r.ptr);
      out += "}";
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  // One name gives "`a`" and no names give an empty string. Only three or more names take the "one
  // of" prefix.
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  if (names.size() > 2) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

}  // namespace detail

std::string Deserializer::Number::describe() const {
  switch (kind) {
    case Kind::Unsigned:
      return "integer `" + std::to_string(u) + "`";
    case Kind::Signed:
      return "integer `" + std::to_string(i) + "`";
    case Kind::Float:
      return "floating point `" + display_float(f) + "`";
  }
  // Reached only if kind holds a value outside the three enumerators.
  return {};
}

std::string fault_text(const Fault& fault) {
  return fault.reason + " at line " + std::to_string(fault.line) + " column " + std::to_string(fault.column);
}

namespace {
Fault fault_at(std::string_view input, std::size_t index, std::string reason) {
  Fault f{std::move(reason), 1, 0};
  for (std::size_t k = 0; k < index && k < input.size(); ++k) {
    if (input[k] == '\n') {
      ++f.line;
      f.column = 0;
    } else {
      ++f.column;
    }
  }
  return f;
}
}  // namespace

Fault Deserializer::error_here(std::string reason) const { return fault_at(input_, index_, std::move(reason)); }

Fault Deserializer::error_at_peek(std::string reason) const {
  // Counts the next byte as read, so the column names the offending byte itself. At end of input
  // the index is clamped to the input size.
  return fault_at(input_, std::min(input_.size(), index_ + 1), std::move(reason));
}

void Deserializer::place(Fault& fault) const {
  if (fault.line == 0) fault = error_here(std::move(fault.reason));
}

}  // namespace proto::json
