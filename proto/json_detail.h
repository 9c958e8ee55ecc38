// Internal to the JSON reader's files (json_reader.cpp, json_numbers.cpp,
// json_errors.cpp): the error reasons they share, the number a reading step
// produces, and the helpers that build message texts. Not for other callers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "proto/bytes.h"
#include "proto/json.h"

// Returns the Step from the enclosing function when it failed.
#define JSON_TRY(expr)                             \
  do {                                             \
    if (Step step_ = (expr); !step_) return step_; \
  } while (0)

namespace proto::json {

namespace detail {

inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// An error whose position the enclosing read fills in (see Deserializer::place).
inline Fault unpositioned(std::string reason) { return Fault{std::move(reason), 0, 0}; }

// A string value as the reader's messages quote it (the text is valid UTF-8).
std::string quote_for_message(std::string_view s);

// The text with its control characters shown as \u{...}, so that an error
// that quotes it stays one line and prints nothing but text.
std::string one_line(std::string_view s);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

}  // namespace detail

// A number as read: which form it took and its value in that form.
struct Deserializer::Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // As a message names it: "integer `5`", "floating point `0.5`".
  std::string describe() const;
};

}  // namespace proto::json
