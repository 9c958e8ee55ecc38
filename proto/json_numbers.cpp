// Numbers: integers read exactly into u64/i64, everything else (fractions,
// exponents, integers past u64) into the nearest double, as the reader's
// rules and messages need them; and skipping a number of any form.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "proto/json_detail.h"

namespace proto::json {
using namespace detail;

namespace {

// u * 10 + d would pass the limit.
template <class T>
bool overflows(T value, T digit, T limit) {
  // The check is made before multiplying. For u64 the limit is 18446744073709551615:
  // 1844674407370955161 with digit 5 still fits, while with digit 6 it overflows.
  return value >= limit / 10 && (value > limit / 10 || digit > limit % 10);
}

// Powers of ten as the nearest doubles, 1e0 to 1e308.
const std::array<double, 309>& powers_of_ten() {
  // Built once, on first use, by parsing each power as text rather than by repeated
  // multiplication, so no rounding from a chain of products builds up.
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

}  // namespace

Step Deserializer::float_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent, Number& out) {
  // The significand is converted once, then scaled by a single table power when the exponent's
  // magnitude is below 309. Larger negative exponents are first divided down by 1e308 per pass:
  // exponent -400 leaves -92 after one pass, and f is then divided by 1e92. A zero f ends the loop
  // at once, so "0e999" reads as 0 rather than as out of range.
  double f = static_cast<double>(significand);
  std::int64_t exp = exponent;
  for (;;) {
    const std::int64_t magnitude = exp < 0 ? -exp : exp;
    if (magnitude < 309) {
      const double pow = powers_of_ten()[static_cast<std::size_t>(magnitude)];
      if (exp >= 0) {
        f *= pow;
        // Only multiplication can overflow: 2e308 gives infinity here and is reported as out of
        // range, while division can only shrink toward zero.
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
  // The sign is applied last, so a negative value that rounds to zero reads as -0.0.
  out.f = positive ? f : -f;
  return {};
}

Step Deserializer::parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp, Number& out) {
  // The caller leaves the cursor on the e. A sign is optional, but at least one digit must follow.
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
  // The first byte is consumed before its check, so for "1ex" the error is placed after the x.
  if (!is_digit(*first)) return error_here(std::string(kInvalidNumber));
  std::int32_t exp = *first - '0';
  while (peek() && is_digit(*peek())) {
    const std::int32_t digit = *peek() - '0';
    eat();
    // Exponent digits accumulate in int32. Once the exponent passes 2147483647, the value is
    // settled without scaling: a nonzero significand with a positive exponent is out of range,
    // anything else is zero with the number's sign, and the remaining digits are consumed.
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
  // Summed in 64 bits so that the sum cannot overflow, then clamped to int32. float_from_parts
  // turns a clamped extreme into zero or out of range. "1.25e5" arrives with starting_exp -2 and
  // gives 3.
  const std::int64_t wide = positive_exp ? std::int64_t{starting_exp} + exp : std::int64_t{starting_exp} - exp;
  const auto final_exp = static_cast<std::int32_t>(std::clamp<std::int64_t>(
      wide, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  return float_from_parts(positive, significand, final_exp, out);
}

Step Deserializer::parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before, Number& out) {
  // Each fraction digit joins the significand and lowers the exponent by one: "12.34" gives
  // significand 1234 and exponent -2.
  eat();  // .
  std::int32_t exponent_after = 0;
  bool overflowed = false;
  while (peek() && is_digit(*peek())) {
    const std::uint64_t digit = *peek() - '0';
    // The digit that would overflow is left unread and is skipped below along with the rest, so
    // the significand keeps the leading digits it has.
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
    // No digit followed the point. "1.x" is an invalid number and "1." at end of input is EOF;
    // both are placed at the next byte.
    if (peek()) return error_at_peek(std::string(kInvalidNumber));
    return error_at_peek(std::string(kEofValue));
  }
  // exponent_before is nonzero only when parse_long_integer has dropped integer digits.
  const std::int32_t exponent = exponent_before + exponent_after;
  if (peek() == 'e' || peek() == 'E') return parse_exponent(positive, significand, exponent, out);
  return float_from_parts(positive, significand, exponent, out);
}

Step Deserializer::parse_long_integer(bool positive, std::uint64_t significand, Number& out) {
  // The integer part no longer fits in u64, so further digits are dropped and each one adds one to
  // the exponent. "18446744073709551616" keeps 1844674407370955161, drops the 6 with exponent 1,
  // and reads as a double near 1.8446744073709552e19. The result is always a float or an error.
  std::int32_t exponent = 0;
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
  // The integer part has been read. A point or an exponent turns the number into a float;
  // otherwise a positive value is Unsigned.
  const auto c = peek();
  if (c == '.') return parse_decimal(positive, significand, 0, out);
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, 0, out);
  if (positive) {
    out.kind = Number::Kind::Unsigned;
    out.u = significand;
    return {};
  }
  // Negative integers that fit take the signed form; others (and -0) a double.
  if (significand != 0 && significand <= std::uint64_t{1} << 63) {
    out.kind = Number::Kind::Signed;
    out.i = significand == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(significand);
    return {};
  }
  out.kind = Number::Kind::Float;
  out.f = -static_cast<double>(significand);
  return {};
}

Step Deserializer::parse_integer(bool positive, Number& out) {
  // Called after any minus sign has been consumed; the first byte must be a digit.
  const auto c = peek();
  if (!c) return error_here(std::string(kEofValue));
  eat();
  if (*c == '0') {
    // A leading zero may not be followed by another digit, so "01" fails at the 1.
    if (peek() && is_digit(*peek())) return error_at_peek(std::string(kInvalidNumber));
    return parse_number(positive, 0, out);
  }
  // The byte was consumed above, so for "-x" the error is placed after the x.
  if (!is_digit(*c)) return error_here(std::string(kInvalidNumber));
  std::uint64_t significand = *c - '0';
  for (;;) {
    const auto d = peek();
    if (!d || !is_digit(*d)) return parse_number(positive, significand, out);
    const std::uint64_t digit = *d - '0';
    // Checked before eating, so the digit that would overflow is left for parse_long_integer to
    // count.
    if (overflows<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
      return parse_long_integer(positive, significand, out);
    }
    eat();
    significand = significand * 10 + digit;
  }
}

Step Deserializer::skip_exponent() {
  // Same syntax as parse_exponent, but no values are kept, so exponents of any size are skipped. A
  // missing digit reports an invalid number, including at end of input.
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
  // At least one digit must follow the point; the error points at the byte after the digits read.
  if (!any) return error_at_peek(std::string(kInvalidNumber));
  if (peek() == 'e' || peek() == 'E') return skip_exponent();
  return {};
}

Step Deserializer::skip_integer() {
  // The caller has already consumed any minus sign. A lone 0 ends the integer part, while 1-9
  // start a run of digits.
  const auto c = peek();
  if (c) eat();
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

Step Deserializer::read_number(std::string_view expecting, Number& out) {
  // Only a minus sign or a digit can start a number. A plus sign or any other value goes to
  // peek_invalid_type, which names what it found.
  const auto c = skip_white_space();
  if (!c) return error_at_peek(std::string(kEofValue));
  if (*c == '-') {
    eat();
    return parse_integer(false, out);
  }
  if (is_digit(*c)) return parse_integer(true, out);
  return peek_invalid_type(expecting);
}

template <class T>
Step Deserializer::read_integer(std::string_view expecting, T& out) {
  // An Unsigned value fits when it is at most T's maximum. A Signed value is always negative, so
  // only the minimum matters, and it never fits an unsigned T. A float is a type mismatch: "1.5"
  // for u32 gives "invalid type: floating point `1.5`, expected u32". An integer out of range is a
  // value mismatch: "-1" for u64 gives "invalid value: integer `-1`, expected u64". Both errors
  // are placed after the number.
  Number n;
  JSON_TRY(read_number(expecting, n));
  using Limits = std::numeric_limits<T>;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u <= static_cast<std::uint64_t>(Limits::max())) {
        out = static_cast<T>(n.u);
        return {};
      }
      break;
    case Number::Kind::Signed:
      if constexpr (Limits::is_signed) {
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

// The type name is also the expected text in messages, as in "expected u32".
Step Deserializer::read_u32(std::uint32_t& out) { return read_integer("u32", out); }
Step Deserializer::read_u64(std::uint64_t& out) { return read_integer("u64", out); }
Step Deserializer::read_i64(std::int64_t& out) { return read_integer("i64", out); }

}  // namespace proto::json
