// The strict reader's steps and the compact writer. Each reading step keeps
// the same cursor discipline: an error "here" is placed after the bytes
// consumed so far, an error "at peek" after the next byte, and errors raised
// by a value's meaning (type, range, missing or duplicate field) are placed
// where the enclosing value's reading stopped. The error texts and positions
// are part of the protocol, so the order of steps here matters.
#include "proto/json.h"

#include <openssl/crypto.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace proto::json {
namespace {

// Evaluates a Step and returns it from the enclosing function if it failed. The do-while wrapper
// makes the macro one statement, so it is safe after an unbraced if.
#define JSON_TRY(expr)                             \
  do {                                             \
    if (Step step_ = (expr); !step_) return step_; \
  } while (0)

// The error texts are compared by callers and tests, so changing any of them changes the
// protocol's messages.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// u * 10 + d would pass the limit.
template <class T>
bool overflows(T value, T digit, T limit) {
  // Checks before multiplying, so the check itself cannot wrap. For uint64 the limit/10 is
  // 1844674407370955161 and limit%10 is 5: that value followed by digit 6 overflows, but followed
  // by 5 it does not. For int32 the thresholds are 214748364 and 7.
  return value >= limit / 10 && (value > limit / 10 || digit > limit % 10);
}

// Powers of ten as the nearest doubles, 1e0 to 1e308.
const std::array<double, 309>& powers_of_ten() {
  // Each entry comes from strtod on "1eN", so every power is the correctly rounded double rather
  // than a product of repeated multiplications. The static local is built once, on first use.
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int i = 0; i < 309; ++i) {
      const std::string text = "1e" + std::to_string(i);
      t[static_cast<std::size_t>(i)] = std::strtod(text.c_str(), nullptr);
    }
    return t;
  }();
  return table;
}

// A floating-point value as the reader's messages show it: the shortest
// digits that read back to the same value, never with an exponent.
std::string display_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::array<char, 64> buf{};
  // Shortest round-trip digits in scientific form. For example, 12.5 gives "1.25e+01" and 0.0015
  // gives "1.5e-03".
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi accepts the sign after 'e', so "+01" gives 1 and "-03" gives -3.
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // value = 0.digits * 10^(exponent + 1)
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  // Worked cases: "1.5e-03" has digits "15" and point -2, which gives "0.0015". "1e+20" has point
  // 21, which gives "1" followed by twenty zeros. "1.25e+01" has point 2, which gives "12.5". Zero
  // comes out as "0".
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
  // A linear scan over sorted, non-overlapping ranges, so each call checks at most 25 ranges.
  for (const Range& r : kRanges) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}

// Decodes one UTF-8 sequence at s[i] (already validated).
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  // There are no bounds checks, so s must already have passed valid_utf8. For example, 0xC3 0xA9
  // gives (0x03 << 6) | 0x29 = 0xE9.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    i += 1;
    return c;
  }
  if (c < 0xe0) {
    const char32_t cp = ((c & 0x1fu) << 6) | (b(i + 1) & 0x3fu);
    i += 2;
    return cp;
  }
  if (c < 0xf0) {
    const char32_t cp = ((c & 0x0fu) << 12) | ((b(i + 1) & 0x3fu) << 6) | (b(i + 2) & 0x3fu);
    i += 3;
    return cp;
  }
  const char32_t cp = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3fu) << 12) | ((b(i + 2) & 0x3fu) << 6) | (b(i + 3) & 0x3fu);
  i += 4;
  return cp;
}

// A string value as the reader's messages quote it.
std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = decode_utf8(s, i);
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
      // Characters that are not escaped are copied as their original UTF-8 bytes, from start up to
      // the advanced cursor.
      out.append(s.substr(start, i - start));
    }
  }
  out += "\"";
  return out;
}

// The text with its control characters shown as \u{...}, so that an error
// that quotes it stays one line and prints nothing but text.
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

// Accepts exactly the well-formed UTF-8 byte sequences. Lead bytes 0xC0, 0xC1 and 0xF5 and above
// are refused outright, and cont checks bounds, so a sequence cut off at the end fails.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xc0) == 0x80; };
  while (i < s.size()) {
    const unsigned char c = b(i);
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xc2 && c <= 0xdf) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      if (!cont(i + 1) || !cont(i + 2)) return false;
      const unsigned char c1 = b(i + 1);
      if (c == 0xe0 && c1 < 0xa0) return false;   // overlong
      if (c == 0xed && c1 >= 0xa0) return false;  // surrogate
      i += 3;
    } else if (c >= 0xf0 && c <= 0xf4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      const unsigned char c1 = b(i + 1);
      // After 0xF0 a second byte below 0x90 would be overlong. After 0xF4 a second byte of 0x90 or
      // above would pass U+10FFFF.
      if (c == 0xf0 && c1 < 0x90) return false;
      if (c == 0xf4 && c1 >= 0x90) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Callers pass either a code point that is not a surrogate or a combined pair of 0x10000 or above,
// so the four branches cover every value they produce.
void push_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Returns -1 for any byte that is not a hex digit. decode_hex_escape tests for that.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void wipe(std::string& s) {
  // Clears the whole capacity, not just the size, so bytes left past the end by earlier, longer
  // contents are cleared too. clear() then keeps the buffer.
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  // Exactly two names use "or". One name falls through to the loop and comes out bare, and no
  // names give an empty string.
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

Fault unpositioned(std::string reason) { return Fault{std::move(reason), 0, 0}; }

}  // namespace

// A number as read, before the caller's target type is known. Only the field that matches kind
// holds the value.
struct Deserializer::Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // Used in "invalid type" and "invalid value" messages, e.g. "integer `-1`" or "floating point
  // `1.5`".
  std::string describe() const {
    switch (kind) {
      case Kind::Unsigned:
        return "integer `" + std::to_string(u) + "`";
      case Kind::Signed:
        return "integer `" + std::to_string(i) + "`";
      case Kind::Float:
        return "floating point `" + display_float(f) + "`";
    }
    return {};
  }
};

std::string fault_text(const Fault& fault) {
  return fault.reason + " at line " + std::to_string(fault.line) + " column " + std::to_string(fault.column);
}

// ---- cursor ----

std::optional<unsigned char> Deserializer::peek() const {
  // Returns nullopt at the end of input. Callers use that to choose the EOF form of each error.
  if (index_ >= input_.size()) return std::nullopt;
  return static_cast<unsigned char>(input_[index_]);
}

// Only the four JSON white-space bytes are skipped. The next byte is returned without being
// consumed, so callers can branch on it and then eat().
std::optional<unsigned char> Deserializer::skip_white_space() {
  for (;;) {
    const auto c = peek();
    if (c && (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r')) {
      eat();
      continue;
    }
    return c;
  }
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

// Counts the next byte as consumed, clamped to the input's end, so at the end of input this is the
// same as error_here. In "[1 x", with the cursor at the x, the error lands at column 4.
Fault Deserializer::error_at_peek(std::string reason) const {
  return fault_at(input_, std::min(input_.size(), index_ + 1), std::move(reason));
}

void Deserializer::place(Fault& fault) const {
  // Leaves faults that already carry a position alone, so the innermost position wins.
  if (fault.line == 0) fault = error_here(std::move(fault.reason));
}

Step Deserializer::descend() {
  // The depth budget is spent before the check, so the call that brings it to zero fails. Callers
  // call this before eating the bracket, so the error points just past the bracket.
  if (--depth_left_ == 0) return error_at_peek("recursion limit exceeded");
  return {};
}

Step Deserializer::parse_ident(std::string_view rest) {
  // Each byte is eaten before it is compared, so a mismatch is reported just after the wrong byte.
  // "nux" fails after the x, and "nu" followed by the end gives the EOF error.
  for (char expected : rest) {
    const auto c = peek();
    if (!c) return error_here(std::string(kEofValue));
    eat();
    if (*c != static_cast<unsigned char>(expected)) return error_here("expected ident");
  }
  return {};
}

Step Deserializer::parse_colon() {
  const auto c = skip_white_space();
  if (c == ':') {
    eat();
    return {};
  }
  if (c) return error_at_peek("expected `:`");
  return error_at_peek(std::string(kEofObject));
}

// Runs after the element visitor has stopped. A comma then means either a dangling comma before
// ']' or more elements than the visitor wanted, which is reported as trailing characters.
Step Deserializer::close_seq() {
  const auto c = skip_white_space();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    if (skip_white_space() == ']') return error_at_peek("trailing comma");
    return error_at_peek("trailing characters");
  }
  if (c) return error_at_peek("trailing characters");
  return error_at_peek(std::string(kEofList));
}

Step Deserializer::close_map() {
  const auto c = skip_white_space();
  if (c == '}') {
    eat();
    return {};
  }
  // In an object the visitor stops only at '}', so a comma here can only come before a closing
  // brace.
  if (c == ',') return error_at_peek("trailing comma");
  if (c) return error_at_peek("trailing characters");
  return error_at_peek(std::string(kEofObject));
}

Step Deserializer::end() {
  // Anything but white space after the top-level value is an error.
  if (skip_white_space()) return error_at_peek("trailing characters");
  return {};
}

// ---- strings ----

Step Deserializer::decode_hex_escape(std::uint16_t& out) {
  // With fewer than four bytes left, the cursor jumps to the end and the string is reported as
  // unfinished.
  if (index_ + 4 > input_.size()) {
    index_ = input_.size();
    return error_here(std::string(kEofString));
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(static_cast<unsigned char>(input_[index_]));
    eat();
    if (v < 0) return error_here(std::string(kInvalidEscape));
    n = static_cast<std::uint16_t>((n << 4) + v);
  }
  out = n;
  return {};
}

// After a backslash: one escape, appended to out when keep is set.
Step Deserializer::parse_escape(std::string& out, bool keep) {
  const auto c = peek();
  if (!c) return error_here(std::string(kEofString));
  eat();
  char plain = 0;
  switch (*c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      return error_here(std::string(kInvalidEscape));
  }
  if (*c != 'u') {
    if (keep) out.push_back(plain);
    return {};
  }
  std::uint16_t n1 = 0;
  JSON_TRY(decode_hex_escape(n1));
  // When skipping, only the four hex digits are validated. Surrogate pairing is checked only when
  // the text is kept.
  if (!keep) return {};
  if (n1 >= 0xdc00 && n1 <= 0xdfff) return error_here("lone leading surrogate in hex escape");
  if (n1 < 0xd800 || n1 > 0xdbff) {
    push_utf8(out, n1);
    return {};
  }
  // A leading surrogate must be followed by \u and a trailing one.
  for (char expected : std::string_view("\\u")) {
    const auto next = peek();
    if (!next) return error_here(std::string(kEofString));
    if (*next != static_cast<unsigned char>(expected)) return error_here("unexpected end of hex escape");
    eat();
  }
  std::uint16_t n2 = 0;
  JSON_TRY(decode_hex_escape(n2));
  if (n2 < 0xdc00 || n2 > 0xdfff) return error_here("lone leading surrogate in hex escape");
  push_utf8(out, ((static_cast<char32_t>(n1 - 0xd800) << 10) | static_cast<char32_t>(n2 - 0xdc00)) + 0x10000);
  return {};
}

// After the opening quotation mark: the decoded string into out. The space
// is reserved up front so that the text is never copied by a reallocation
// (it may be a secret).
Step Deserializer::parse_str(std::string& out) {
  out.clear();
  std::size_t extent = index_;
  while (extent < input_.size() && input_[extent] != '"') extent += input_[extent] == '\\' ? 2 : 1;
  out.reserve(std::min(extent, input_.size()) - index_);
  std::size_t start = index_;
  for (;;) {
    // Plain bytes are not copied one by one. Each run between escapes is appended in one piece
    // from start.
    while (index_ < input_.size()) {
      const auto c = static_cast<unsigned char>(input_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      eat();
    }
    if (index_ == input_.size()) return error_here(std::string(kEofString));
    const char c = input_[index_];
    if (c == '"') {
      out.append(input_.substr(start, index_ - start));
      eat();
      // UTF-8 is checked once, over the whole decoded text, so the error lands after the closing
      // quote.
      if (!valid_utf8(out)) return error_here("invalid unicode code point");
      return {};
    }
    if (c == '\\') {
      out.append(input_.substr(start, index_ - start));
      eat();
      JSON_TRY(parse_escape(out, true));
      start = index_;
      continue;
    }
    // The control byte is consumed before the error, so the position is just after it.
    eat();
    return error_here(std::string(kControlCharacter));
  }
}

Step Deserializer::skip_str() {
  // Holds nothing, because parse_escape with keep false never appends.
  std::string unused;
  for (;;) {
    while (index_ < input_.size()) {
      const auto c = static_cast<unsigned char>(input_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      eat();
    }
    // Unlike parse_str, no UTF-8 check is made, and a control byte is reported without being
    // consumed.
    if (index_ == input_.size()) return error_here(std::string(kEofString));
    const char c = input_[index_];
    if (c == '"') {
      eat();
      return {};
    }
    if (c == '\\') {
      eat();
      JSON_TRY(parse_escape(unused, false));
      continue;
    }
    return error_here(std::string(kControlCharacter));
  }
}

// ---- numbers ----

Step Deserializer::float_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent, Number& out) {
  // Scales the significand by one table power when the exponent's magnitude is below 309.
  // Otherwise a negative exponent is worked down 308 at a time. For 5e-320: 5/1e308 = 5e-308, and
  // exp becomes -12; then 5e-308/1e12 gives the subnormal 5e-320. 1e-400 ends at 0. A large
  // positive exponent with a non-zero significand is out of range, because the product would be
  // infinite.
  double f = static_cast<double>(significand);
  std::int64_t exp = exponent;
  for (;;) {
    const std::int64_t magnitude = exp < 0 ? -exp : exp;
    if (magnitude < 309) {
      const double pow = powers_of_ten()[static_cast<std::size_t>(magnitude)];
      if (exp >= 0) {
        f *= pow;
        if (std::isinf(f)) return error_here(std::string(kOutOfRange));
      } else {
        f /= pow;
      }
      break;
    }
    if (f == 0.0) break;
    if (exp >= 0) return error_here(std::string(kOutOfRange));
    f /= 1e308;
    exp += 308;
  }
  out.kind = Number::Kind::Float;
  out.f = positive ? f : -f;
  return {};
}

Step Deserializer::parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp, Number& out) {
  // The caller has only peeked the e or E. The sign is optional, and at least one digit must
  // follow it.
  eat();  // e or E
  bool positive_exp = true;
  if (peek() == '+') {
    eat();
  } else if (peek() == '-') {
    eat();
    positive_exp = false;
  }
  const auto first = peek();
  if (!first) return error_here(std::string(kEofValue));
  eat();
  if (!is_digit(*first)) return error_here(std::string(kInvalidNumber));
  std::int32_t exp = *first - '0';
  while (peek() && is_digit(*peek())) {
    const std::int32_t digit = *peek() - '0';
    eat();
    // An exponent past int32 is far beyond any double. A non-zero value with a positive exponent
    // is out of range, and every other case is a zero that keeps the number's sign. The remaining
    // digits are consumed so the cursor ends after the number.
    if (overflows<std::int32_t>(exp, digit, std::numeric_limits<std::int32_t>::max())) {
      // Past any exponent a double can hold: zero, or too large.
      if (significand != 0 && positive_exp) return error_here(std::string(kOutOfRange));
      while (peek() && is_digit(*peek())) eat();
      out.kind = Number::Kind::Float;
      out.f = positive ? 0.0 : -0.0;
      return {};
    }
    exp = exp * 10 + digit;
  }
  // Added in 64 bits and then clamped, so a starting exponent from many integer digits cannot
  // wrap. float_from_parts treats any clamped extreme as too large or as zero.
  const std::int64_t wide = positive_exp ? std::int64_t{starting_exp} + exp : std::int64_t{starting_exp} - exp;
  const auto final_exp = static_cast<std::int32_t>(std::clamp<std::int64_t>(
      wide, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  return float_from_parts(positive, significand, final_exp, out);
}

Step Deserializer::parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before, Number& out) {
  eat();  // .
  std::int32_t exponent_after = 0;
  bool overflowed = false;
  // Each fractional digit that fits joins the significand and lowers the exponent. "1.25" becomes
  // 125 with exponent -2.
  while (peek() && is_digit(*peek())) {
    const std::uint64_t digit = *peek() - '0';
    if (overflows<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
      overflowed = true;
      break;
    }
    eat();
    significand = significand * 10 + digit;
    --exponent_after;
  }
  if (overflowed) {
    // Further digits cannot change the double; skip them.
    while (peek() && is_digit(*peek())) eat();
  } else if (exponent_after == 0) {
    // "1." with nothing after the point is an invalid number, or an EOF error at the end of input.
    // An overflow on the very first fractional digit also leaves the exponent at 0, but the
    // overflow flag skips this check.
    if (peek()) return error_at_peek(std::string(kInvalidNumber));
    return error_at_peek(std::string(kEofValue));
  }
  const std::int32_t exponent = exponent_before + exponent_after;
  if (peek() == 'e' || peek() == 'E') return parse_exponent(positive, significand, exponent, out);
  return float_from_parts(positive, significand, exponent, out);
}

Step Deserializer::parse_long_integer(bool positive, std::uint64_t significand, Number& out) {
  std::int32_t exponent = 0;
  // Integer digits past what uint64 holds only raise the exponent, which truncates.
  // 184467440737095516159 becomes 18446744073709551615 with exponent 1 and is read as a double.
  for (;;) {
    const auto c = peek();
    if (c && is_digit(*c)) {
      eat();
      ++exponent;
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent, out);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent, out);
    } else {
      return float_from_parts(positive, significand, exponent, out);
    }
  }
}

Step Deserializer::parse_number(bool positive, std::uint64_t significand, Number& out) {
  const auto c = peek();
  if (c == '.') return parse_decimal(positive, significand, 0, out);
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, 0, out);
  // Plain non-negative integers keep their exact value as Unsigned.
  if (positive) {
    out.kind = Number::Kind::Unsigned;
    out.u = significand;
    return {};
  }
  // Negative integers that fit take the signed form; others (and -0) a double.
  if (significand != 0 && significand <= std::uint64_t{1} << 63) {
    out.kind = Number::Kind::Signed;
    // -9223372036854775808 is special-cased, because negating 2^63 as an int64 would overflow. It
    // maps to the int64 minimum.
    out.i = significand == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(significand);
    return {};
  }
  // -0 and negatives below -2^63 are read as doubles, so -0 keeps its sign.
  out.kind = Number::Kind::Float;
  out.f = -static_cast<double>(significand);
  return {};
}

Step Deserializer::parse_integer(bool positive, Number& out) {
  const auto c = peek();
  if (!c) return error_here(std::string(kEofValue));
  eat();
  // JSON forbids leading zeros. "01" fails at the 1, but "0", "0.5" and "0e1" go on.
  if (*c == '0') {
    if (peek() && is_digit(*peek())) return error_at_peek(std::string(kInvalidNumber));
    return parse_number(positive, 0, out);
  }
  // A '-' that the caller already ate, followed by a non-digit, fails just after that byte.
  if (!is_digit(*c)) return error_here(std::string(kInvalidNumber));
  std::uint64_t significand = *c - '0';
  for (;;) {
    const auto d = peek();
    if (!d || !is_digit(*d)) return parse_number(positive, significand, out);
    const std::uint64_t digit = *d - '0';
    // Tested before the digit is eaten, so parse_long_integer still sees this digit and counts it
    // in the exponent.
    if (overflows<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
      return parse_long_integer(positive, significand, out);
    }
    eat();
    significand = significand * 10 + digit;
  }
}

// Checks the same grammar as the reading path without building a value. The caller has only peeked
// the e or E, and one digit must follow the optional sign.
Step Deserializer::skip_exponent() {
  eat();
  if (peek() == '+' || peek() == '-') eat();
  const auto c = peek();
  if (c) eat();
  if (!c || !is_digit(*c)) return error_here(std::string(kInvalidNumber));
  while (peek() && is_digit(*peek())) eat();
  return {};
}

Step Deserializer::skip_decimal() {
  eat();
  bool any = false;
  while (peek() && is_digit(*peek())) {
    eat();
    any = true;
  }
  // Requires at least one digit after the point, reported at peek as in parse_decimal.
  if (!any) return error_at_peek(std::string(kInvalidNumber));
  if (peek() == 'e' || peek() == 'E') return skip_exponent();
  return {};
}

Step Deserializer::skip_integer() {
  const auto c = peek();
  if (c) eat();
  // The same leading-zero rule as parse_integer. A lone '-' or any non-digit is an invalid number
  // just after that byte.
  if (c == '0') {
    if (peek() && is_digit(*peek())) return error_at_peek(std::string(kInvalidNumber));
  } else if (c && *c >= '1' && *c <= '9') {
    while (peek() && is_digit(*peek())) eat();
  } else {
    return error_here(std::string(kInvalidNumber));
  }
  if (peek() == '.') return skip_decimal();
  if (peek() == 'e' || peek() == 'E') return skip_exponent();
  return {};
}

// ---- values ----

// The value at the cursor does not suit `expecting`: reads enough of it to
// name it ("integer `5`", "map", ...) and positions the error.
Fault Deserializer::peek_invalid_type(std::string_view expecting) {
  // Reads a whole scalar so the message can name it, e.g. "invalid type: integer `5`, expected a
  // string", and places the error after it. A malformed scalar reports its own error instead.
  // Containers are only named, not read. At the end of input the NUL fallback takes the
  // expected-value branch.
  const auto c = peek().value_or('\0');
  std::string found;
  switch (c) {
    case 'n':
      eat();
      if (Step s = parse_ident("ull"); !s) return s.error();
      found = "null";
      break;
    case 't':
      eat();
      if (Step s = parse_ident("rue"); !s) return s.error();
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (Step s = parse_ident("alse"); !s) return s.error();
      found = "boolean `false`";
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      const bool positive = c != '-';
      if (!positive) eat();
      Number n;
      if (Step s = parse_integer(positive, n); !s) return s.error();
      found = n.describe();
      break;
    }
    case '"': {
      eat();
      std::string text;
      // The decoded text is wiped on the failure path and after quoting, as parse_str notes it may
      // be a secret.
      Step s = parse_str(text);
      if (!s) {
        wipe(text);
        return s.error();
      }
      found = "string " + quote_for_message(text);
      wipe(text);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      return error_at_peek(std::string(kExpectedValue));
  }
  return error_here("invalid type: " + found + ", expected " + std::string(expecting));
}

Step Deserializer::read_string(std::string& out) {
  const auto c = skip_white_space();
  // An empty remainder and a non-string get different errors, matching read_bool and read_number.
  if (!c) return error_at_peek(std::string(kEofValue));
  if (*c != '"') return peek_invalid_type("a string");
  eat();
  return parse_str(out);
}

Step Deserializer::read_bool(bool& out) {
  const auto c = skip_white_space();
  if (!c) return error_at_peek(std::string(kEofValue));
  if (*c == 't') {
    eat();
    JSON_TRY(parse_ident("rue"));
    out = true;
    return {};
  }
  if (*c == 'f') {
    eat();
    JSON_TRY(parse_ident("alse"));
    out = false;
    return {};
  }
  return peek_invalid_type("a boolean");
}

Step Deserializer::read_number(std::string_view expecting, Number& out) {
  const auto c = skip_white_space();
  if (!c) return error_at_peek(std::string(kEofValue));
  // The minus sign is eaten here, so parse_integer starts at the first digit.
  if (*c == '-') {
    eat();
    return parse_integer(false, out);
  }
  if (is_digit(*c)) return parse_integer(true, out);
  return peek_invalid_type(expecting);
}

template <class T>
Step Deserializer::read_integer(std::string_view expecting, T& out) {
  Number n;
  JSON_TRY(read_number(expecting, n));
  using Limits = std::numeric_limits<T>;
  // A float always fails as "invalid type". An integer outside T fails as "invalid value". For
  // u32, 4294967296 gives "invalid value: integer `4294967296`, expected u32", and -1 gives the
  // same kind of error for any unsigned T, because the Signed case needs a signed T.
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u <= static_cast<std::uint64_t>(Limits::max())) {
        out = static_cast<T>(n.u);
        return {};
      }
      break;
    case Number::Kind::Signed:
      if constexpr (Limits::is_signed) {
        // Signed numbers are always negative, so only the lower bound needs checking.
        if (n.i >= static_cast<std::int64_t>(Limits::min())) {
          out = static_cast<T>(n.i);
          return {};
        }
      }
      break;
    case Number::Kind::Float:
      return error_here("invalid type: " + n.describe() + ", expected " + std::string(expecting));
  }
  return error_here("invalid value: " + n.describe() + ", expected " + std::string(expecting));
}

Step Deserializer::read_u32(std::uint32_t& out) { return read_integer("u32", out); }
Step Deserializer::read_u64(std::uint64_t& out) { return read_integer("u64", out); }
Step Deserializer::read_i64(std::int64_t& out) { return read_integer("i64", out); }

Step Deserializer::read_null_or_value(bool& is_null) {
  // Only a literal null is consumed. Any other value is left at the cursor for the caller to read,
  // and the end of input is not reported here.
  is_null = false;
  if (skip_white_space() == 'n') {
    eat();
    JSON_TRY(parse_ident("ull"));
    is_null = true;
  }
  return {};
}

// Accepts a variant as a bare string, "name", or as a one-member object whose value is null,
// {"name": null}. index is set only on success.
Step Deserializer::read_enum(std::span<const std::string_view> names, std::size_t& index) {
  const auto read_name = [&]() -> Step {
    std::string name;
    const auto c = skip_white_space();
    if (!c) return error_at_peek(std::string(kEofValue));
    if (*c != '"') return peek_invalid_type("variant identifier");
    eat();
    JSON_TRY(parse_str(name));
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        index = i;
        return {};
      }
    }
    // The unknown name goes through one_line, so input text cannot break the error across lines.
    return error_here("unknown variant `" + one_line(name) + "`, expected " + one_of(names));
  };
  const auto c = skip_white_space();
  if (c == '"') return read_name();
  if (c != '{') {
    if (c) return error_at_peek(std::string(kExpectedValue));
    return error_at_peek(std::string(kEofValue));
  }
  // Only the object form counts toward the depth limit. It is given back after the null, before
  // the closing brace is checked.
  JSON_TRY(descend());
  eat();
  JSON_TRY(read_name());
  JSON_TRY(parse_colon());
  const auto v = skip_white_space();
  if (!v) return error_at_peek(std::string(kEofValue));
  if (*v != 'n') return peek_invalid_type("unit");
  eat();
  JSON_TRY(parse_ident("ull"));
  ascend();
  const auto close = skip_white_space();
  if (close == '}') {
    eat();
    return {};
  }
  // Unlike close_map, this error is placed here rather than at peek, and its text is "expected
  // value".
  if (close) return error_here(std::string(kExpectedValue));
  return error_here(std::string(kEofObject));
}

Step Deserializer::read_seq(std::string_view expecting, const std::function<Step(SeqAccess&)>& visit) {
  const auto c = skip_white_space();
  if (!c) return error_at_peek(std::string(kEofValue));
  Step result;
  if (*c == '[') {
    JSON_TRY(descend());
    eat();
    // SeqAccess keeps a reference to this reader and must not outlive the visit.
    SeqAccess seq(*this);
    Step visited = visit(seq);
    ascend();
    // close_seq runs even when the visitor failed, but the visitor's error is preferred. The
    // cursor still moves, and place() then gives unpositioned visitor errors the position after
    // the close attempt. That is where the enclosing value's reading stopped.
    Step closed = close_seq();
    result = !visited ? std::move(visited) : std::move(closed);
  } else {
    result = peek_invalid_type(expecting);
  }
  if (!result) {
    Fault f = std::move(result).error();
    place(f);
    return f;
  }
  return {};
}

Step Deserializer::read_map(std::string_view expecting, const std::function<Step(MapAccess&)>& visit) {
  const auto c = skip_white_space();
  if (!c) return error_at_peek(std::string(kEofValue));
  Step result;
  if (*c == '{') {
    JSON_TRY(descend());
    eat();
    MapAccess map(*this);
    Step visited = visit(map);
    ascend();
    // The same order as read_seq: the depth is given back, the close runs, the visitor's error
    // wins, and then place() positions any unplaced fault.
    Step closed = close_map();
    result = !visited ? std::move(visited) : std::move(closed);
  } else {
    result = peek_invalid_type(expecting);
  }
  if (!result) {
    Fault f = std::move(result).error();
    place(f);
    return f;
  }
  return {};
}

namespace {

Step visit_struct_seq(std::string_view name, std::span<const FieldInfo> fields, SeqAccess& seq,
                      const std::function<Step(std::size_t)>& read_field) {
  // Elements map to fields in order. A missing trailing element is allowed only for a Defaulted
  // field. For a three-field struct, [1] with a required second field gives "invalid length 1,
  // expected struct X with 3 elements". Extra elements are left for close_seq, which reports
  // trailing characters.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    bool has = false;
    JSON_TRY(seq.next(has));
    if (has) {
      JSON_TRY(read_field(i));
      continue;
    }
    if (fields[i].rule == FieldRule::Defaulted) continue;
    const std::size_t n = fields.size();
    return unpositioned("invalid length " + std::to_string(i) + ", expected struct " + std::string(name) + " with " +
                        std::to_string(n) + (n == 1 ? " element" : " elements"));
  }
  return {};
}

Step visit_struct_map(Deserializer& de, std::span<const FieldInfo> fields, MapAccess& map,
                      const std::function<Step(std::size_t)>& read_field) {
  std::vector<bool> seen(fields.size(), false);
  std::string key;
  for (;;) {
    bool has = false;
    JSON_TRY(map.next_key(key, has));
    // Keys are compared exactly, after escape decoding, by a linear search.
    if (!has) break;
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != key) ++i;
    if (i == fields.size()) {
      // Unknown keys are allowed: their values are validated and skipped without reaching
      // read_field.
      JSON_TRY(map.value_start());
      JSON_TRY(de.skip_value());
      continue;
    }
    // A known key seen twice fails before its second value is read. seen is set only after
    // read_field succeeds.
    if (seen[i]) return unpositioned("duplicate field `" + std::string(fields[i].name) + "`");
    JSON_TRY(map.value_start());
    JSON_TRY(read_field(i));
    seen[i] = true;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Only Required fields must appear. Fields under any other rule may be absent, and then
    // read_field is never called for them.
    if (!seen[i] && fields[i].rule == FieldRule::Required) {
      return unpositioned("missing field `" + std::string(fields[i].name) + "`");
    }
  }
  return {};
}

}  // namespace

Step Deserializer::read_struct(std::string_view record_name, std::span<const FieldInfo> fields,
                               const std::function<Step(std::size_t)>& read_field) {
  const auto c = skip_white_space();
  if (!c) return error_at_peek(std::string(kEofValue));
  Step result;
  // A struct may be written either as an array in field order or as an object keyed by field name.
  // Both forms share the depth limit and the error placement.
  if (*c == '[' || *c == '{') {
    JSON_TRY(descend());
    eat();
    Step visited;
    if (*c == '[') {
      SeqAccess seq(*this);
      visited = visit_struct_seq(record_name, fields, seq, read_field);
    } else {
      MapAccess map(*this);
      visited = visit_struct_map(*this, fields, map, read_field);
    }
    ascend();
    Step closed = *c == '[' ? close_seq() : close_map();
    result = !visited ? std::move(visited) : std::move(closed);
  } else {
    result = peek_invalid_type("struct " + std::string(record_name));
  }
  if (!result) {
    Fault f = std::move(result).error();
    place(f);
    return f;
  }
  return {};
}

// Skips a value of any shape without recursion: `open` holds the containers
// entered, innermost last.
Step Deserializer::skip_value() {
  // Works with a byte stack instead of recursion, so nesting depth is bounded only by memory, and
  // the depth limit is not used here.
  std::string open;
  for (;;) {
    const auto c = skip_white_space();
    if (!c) return error_at_peek(std::string(kEofValue));
    char frame = 0;
    bool accept_comma = true;
    switch (*c) {
      case 'n':
        eat();
        JSON_TRY(parse_ident("ull"));
        break;
      case 't':
        eat();
        JSON_TRY(parse_ident("rue"));
        break;
      case 'f':
        eat();
        JSON_TRY(parse_ident("alse"));
        break;
      case '-':
        eat();
        JSON_TRY(skip_integer());
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        JSON_TRY(skip_integer());
        break;
      case '"':
        eat();
        JSON_TRY(skip_str());
        break;
      case '[':
      case '{':
        eat();
        open.push_back(static_cast<char>(*c));
        // Right after an opening bracket no comma is allowed: the next token either closes the
        // container or starts its first element (or key).
        accept_comma = false;
        break;
      default:
        return error_at_peek(std::string(kExpectedValue));
    }
    if (open.empty()) return {};
    frame = open.back();
    // Close containers until one has another element (or key) to come.
    for (;;) {
      // Worked case "[1,[2]]": after 1 the comma is eaten. The inner '[' is pushed and 2 is read.
      // Then two ']' pop both frames, and the skip returns with the cursor past the outer bracket.
      const auto n = skip_white_space();
      if (n == ',' && accept_comma) {
        eat();
        break;
      }
      const bool closes = (n == ']' && frame == '[') || (n == '}' && frame == '{');
      if (!closes) {
        if (!n) return error_at_peek(std::string(frame == '[' ? kEofList : kEofObject));
        // After a complete element, only a comma or the matching closer may follow. Any other byte
        // reports which closer is expected.
        if (accept_comma) return error_at_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        break;
      }
      eat();
      open.pop_back();
      if (open.empty()) return {};
      frame = open.back();
      accept_comma = true;
    }
    // Every element position inside an object starts with a string key and a colon, which are
    // consumed here before the loop reads the value.
    if (frame == '{') {
      const auto k = skip_white_space();
      if (k != '"') {
        if (k) return error_at_peek("key must be a string");
        return error_at_peek(std::string(kEofObject));
      }
      eat();
      JSON_TRY(skip_str());
      JSON_TRY(parse_colon());
    }
  }
}

// ---- element and member walks ----

Step SeqAccess::next(bool& has_element) {
  has_element = false;
  auto c = de_.skip_white_space();
  // The ']' is left for close_seq to eat. first_ makes only the first element free of a leading
  // comma.
  if (c == ']') return {};
  if (c == ',' && !first_) {
    de_.eat();
    c = de_.skip_white_space();
  } else if (c) {
    if (!first_) return de_.error_at_peek("expected `,` or `]`");
    first_ = false;
  } else {
    return de_.error_at_peek(std::string(kEofList));
  }
  // "[1,]" ends here as a trailing comma. "[,1]" instead reaches the element reader, which fails
  // on the comma.
  if (c == ']') return de_.error_at_peek("trailing comma");
  if (!c) return de_.error_at_peek(std::string(kEofValue));
  has_element = true;
  return {};
}

Step MapAccess::next_key(std::string& key, bool& has_key) {
  has_key = false;
  auto c = de_.skip_white_space();
  // The '}' is left for close_map. Key text is decoded into key through parse_str, so escapes in
  // keys are honoured.
  if (c == '}') return {};
  if (c == ',' && !first_) {
    de_.eat();
    c = de_.skip_white_space();
  } else if (c) {
    if (!first_) return de_.error_at_peek("expected `,` or `}`");
    first_ = false;
  } else {
    return de_.error_at_peek(std::string(kEofObject));
  }
  if (c == '"') {
    de_.eat();
    JSON_TRY(de_.parse_str(key));
    has_key = true;
    return {};
  }
  if (c == '}') return de_.error_at_peek("trailing comma");
  if (c) return de_.error_at_peek("key must be a string");
  return de_.error_at_peek(std::string(kEofValue));
}

Step MapAccess::value_start() { return de_.parse_colon(); }

// ---- text maps ----

ReadResult<void> read_text_map(std::string_view body,
                               const std::function<void(std::string&& key, std::string&& value)>& put) {
  Deserializer de(body);
  std::string key;
  std::string value;
  // The body must be one object whose values are all strings. Duplicate keys are not refused: put
  // receives every pair in input order.
  Step s = de.read_map("a map", [&](MapAccess& map) -> Step {
    for (;;) {
      bool has = false;
      JSON_TRY(map.next_key(key, has));
      if (!has) return {};
      JSON_TRY(map.value_start());
      JSON_TRY(de.read_string(value));
      // Ownership of the key and value texts passes to put, and the locals are wiped afterwards.
      put(std::move(key), std::move(value));
      // A moved-from string may keep its bytes in its own small buffer.
      wipe(key);
      wipe(value);
      // Each pair then starts from new empty strings.
      key = std::string();
      value = std::string();
    }
  });
  wipe(key);
  wipe(value);
  // Trailing content after the object is refused only when the object itself read cleanly, so the
  // first error is the one reported.
  if (s) s = de.end();
  if (!s) return ReadError{fault_text(s.error())};
  return {};
}

// ---- writing ----

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void CompactWriter::before_value() {
  // A value that directly follows its key's colon takes no comma. first_ holds one flag per open
  // container, true until something is written into it. With no open container, a top-level value
  // writes no comma.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

// begin_object, key("a"), unsigned_number(1), key("b"), boolean(true), end_object writes
// {"a":1,"b":true}. Keys go through before_value, so commas come before keys, not before their
// values.
CompactWriter& CompactWriter::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

CompactWriter& CompactWriter::end_object() {
  // The closer is not checked against the opener. Callers must keep begin and end calls balanced
  // and matched.
  out_.push_back('}');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

CompactWriter& CompactWriter::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

CompactWriter& CompactWriter::end_array() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

CompactWriter& CompactWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

CompactWriter& CompactWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
  return *this;
}

CompactWriter& CompactWriter::unsigned_number(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

CompactWriter& CompactWriter::signed_number(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

CompactWriter& CompactWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

CompactWriter& CompactWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

}  // namespace proto::json
