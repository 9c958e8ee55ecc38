// The strict reader's steps. Each keeps the same cursor discipline: an error
// "here" is placed after the bytes consumed so far, an error "at peek" after
// the next byte, and errors raised by a value's meaning (type, range, missing
// or duplicate field) are placed where the enclosing value's reading stopped.
// The error texts and positions are part of the protocol, so the order of
// steps here matters. Numbers are in json_numbers.cpp, message texts and
// positions in json_errors.cpp.
#include <algorithm>

#include "proto/json_detail.h"
#include "proto/utf8.h"

namespace proto::json {
using namespace detail;

namespace {

int hex_value(unsigned char c) {
  // Returns -1 for a byte that is not a hex digit, which decode_hex_escape reports as an invalid
  // escape.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- cursor ----

std::optional<unsigned char> Deserializer::peek() const {
  // Never moves the cursor; nullopt means the input is used up.
  if (index_ >= input_.size()) return std::nullopt;
  return static_cast<unsigned char>(input_[index_]);
}

std::optional<unsigned char> Deserializer::skip_white_space() {
  for (;;) {
    const auto c = peek();
    // Only the four JSON white-space bytes are skipped. The next byte is returned but not
    // consumed, so callers can branch on it and eat it themselves.
    if (c && (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r')) {
      eat();
      continue;
    }
    return c;
  }
}

Step Deserializer::descend() {
  // depth_left_ drops on each container entered and is raised again by ascend after the contents.
  // Reaching zero fails, and because callers descend before eating the bracket, the error points
  // at the bracket.
  if (--depth_left_ == 0) return error_at_peek("recursion limit exceeded");
  return {};
}

Step Deserializer::parse_ident(std::string_view rest) {
  // Checks the rest of a keyword byte by byte. Each byte is consumed before the comparison, so
  // "nulx" fails with "expected ident" just after the x, and "nul" at end of input fails with EOF.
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
  // After a key only a colon may follow, past any white space. End of input counts as an
  // unfinished object.
  if (c == ':') {
    eat();
    return {};
  }
  if (c) return error_at_peek("expected `:`");
  return error_at_peek(std::string(kEofObject));
}

Step Deserializer::close_seq() {
  // Runs after the visitor. A comma here means the visitor stopped while the list went on: a comma
  // then ] is a trailing comma, and a comma then anything else is trailing characters.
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
  // Any comma here is reported as a trailing comma, whereas close_seq looks past it.
  if (c == ',') return error_at_peek("trailing comma");
  if (c) return error_at_peek("trailing characters");
  return error_at_peek(std::string(kEofObject));
}

Step Deserializer::end() {
  // After the top-level value only white space may remain.
  if (skip_white_space()) return error_at_peek("trailing characters");
  return {};
}

// ---- strings ----

Step Deserializer::decode_hex_escape(std::uint16_t& out) {
  // With fewer than four bytes left, the cursor jumps to the end so that the EOF error is placed
  // there.
  if (index_ + 4 > input_.size()) {
    index_ = input_.size();
    return error_here(std::string(kEofString));
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(static_cast<unsigned char>(input_[index_]));
    eat();
    // Each byte is consumed before its check, so a bad digit is placed just after itself. Digits
    // shift in four bits at a time: "00e9" gives 0xe9.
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
  // The byte after the backslash picks the escape; anything outside the JSON set is an invalid
  // escape.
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
  if (!keep) return {};
  // A value in DC00-DFFF cannot begin a pair and is rejected under this message.
  if (n1 >= 0xdc00 && n1 <= 0xdfff) return error_here("lone leading surrogate in hex escape");
  // Anything outside the surrogate ranges is a code point by itself and is appended as UTF-8.
  if (n1 < 0xd800 || n1 > 0xdbff) {
    append_utf8(out, n1);
    return {};
  }
  // A leading surrogate must be followed by \u and a trailing one.
  for (char expected : std::string_view("\\u")) {
    const auto next = peek();
    if (!next) return error_here(std::string(kEofString));
    // Each byte is checked before it is eaten, so a mismatch is placed before the offending byte.
    if (*next != static_cast<unsigned char>(expected)) return error_here("unexpected end of hex escape");
    eat();
  }
  std::uint16_t n2 = 0;
  JSON_TRY(decode_hex_escape(n2));
  // The second escape must be a trailing surrogate, in DC00-DFFF.
  if (n2 < 0xdc00 || n2 > 0xdfff) return error_here("lone leading surrogate in hex escape");
  append_utf8(out, ((static_cast<char32_t>(n1 - 0xd800) << 10) | static_cast<char32_t>(n2 - 0xdc00)) + 0x10000);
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
    // Plain bytes are only scanned. Each run is appended in one piece, from start, when a quote or
    // backslash ends it.
    while (index_ < input_.size()) {
      const auto c = static_cast<unsigned char>(input_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      eat();
    }
    // Reaching the end without a closing quote, even after escapes, is an unfinished string.
    if (index_ == input_.size()) return error_here(std::string(kEofString));
    const char c = input_[index_];
    if (c == '"') {
      out.append(input_.substr(start, index_ - start));
      eat();
      // Validity is checked on the whole decoded text after the closing quote, so the error is
      // placed after the quote.
      if (!is_valid_utf8(out)) return error_here("invalid unicode code point");
      return {};
    }
    if (c == '\\') {
      out.append(input_.substr(start, index_ - start));
      eat();
      JSON_TRY(parse_escape(out, true));
      // Decoding resumes after the escape, so the next plain run starts there.
      start = index_;
      continue;
    }
    // Bytes below 0x20 may not appear raw. The byte is consumed so that the column includes it.
    eat();
    return error_here(std::string(kControlCharacter));
  }
}

Step Deserializer::skip_str() {
  // Walks a string as parse_str does but without building it. Escapes are checked and their
  // decoding is discarded, and no UTF-8 check is made. Here the control character is not consumed,
  // so its error is placed before it.
  std::string unused;
  for (;;) {
    while (index_ < input_.size()) {
      const auto c = static_cast<unsigned char>(input_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      eat();
    }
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

// ---- values ----

// The value at the cursor does not suit `expecting`: reads enough of it to
// name it ("integer `5`", "map", ...) and positions the error.
Fault Deserializer::peek_invalid_type(std::string_view expecting) {
  // Reads only as much as naming needs: a keyword, a whole number or a whole string. An error
  // while reading them wins over the type error. Brackets are not consumed, so for a list or map
  // the error is placed before the bracket. End of input reaches the default case through
  // value_or.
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
      // parse_integer reads the full number so that describe can print its value, as in "invalid
      // type: integer `5`, expected a string".
      if (Step s = parse_integer(positive, n); !s) return s.error();
      found = n.describe();
      break;
    }
    case '"': {
      eat();
      std::string text;
      Step s = parse_str(text);
      if (!s) {
        // The decoded text is wiped on both paths, once it has been quoted or abandoned.
        wipe_string(text);
        return s.error();
      }
      found = "string " + quote_for_message(text);
      wipe_string(text);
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
  if (!c) return error_at_peek(std::string(kEofValue));
  if (*c != '"') return peek_invalid_type("a string");
  // The cursor is left just after the opening quote, where parse_str expects it.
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

Step Deserializer::read_null_or_value(bool& is_null) {
  // Consumes only when the next byte is n, which must then spell null. Otherwise the cursor stays
  // put for the caller to read the value, and end of input is not reported here.
  is_null = false;
  if (skip_white_space() == 'n') {
    eat();
    JSON_TRY(parse_ident("ull"));
    is_null = true;
  }
  return {};
}

Step Deserializer::read_enum(std::span<const std::string_view> names, std::size_t& index) {
  // Reads a quoted name and finds its index by exact match. An unknown name is passed through
  // one_line so the message stays on one line, as in "unknown variant `x`, expected `a` or `b`".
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
    return error_here("unknown variant `" + one_line(name) + "`, expected " + one_of(names));
  };
  const auto c = skip_white_space();
  // Two forms are accepted: a bare name, or a one-entry object whose value is null, such as {"a":
  // null}.
  if (c == '"') return read_name();
  if (c != '{') {
    if (c) return error_at_peek(std::string(kExpectedValue));
    return error_at_peek(std::string(kEofValue));
  }
  // descend runs before the brace is eaten, so a depth error points at the brace.
  JSON_TRY(descend());
  eat();
  JSON_TRY(read_name());
  JSON_TRY(parse_colon());
  const auto v = skip_white_space();
  if (!v) return error_at_peek(std::string(kEofValue));
  if (*v != 'n') return peek_invalid_type("unit");
  eat();
  JSON_TRY(parse_ident("ull"));
  // Depth is restored once the null is read, before the closing brace is checked.
  ascend();
  const auto close = skip_white_space();
  if (close == '}') {
    eat();
    return {};
  }
  // Unlike the other closes, this error is placed before the offending byte.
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
    SeqAccess seq(*this);
    // The visitor's error wins over the close's, but close_seq still runs and ascend runs either
    // way. place then gives any unpositioned fault from the visitor the position reached after the
    // close, for example just past the ].
    Step visited = visit(seq);
    ascend();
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
  // Same shape as read_seq, closed by close_map instead.
  if (*c == '{') {
    JSON_TRY(descend());
    eat();
    MapAccess map(*this);
    Step visited = visit(map);
    ascend();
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
  // Fields are matched by position. A missing element is allowed only for a Defaulted field, and
  // next keeps reporting no element at the ], so later fields are still checked. With fields a
  // (Required) and b (Defaulted), "[1]" succeeds and "[]" fails with "invalid length 0, expected
  // struct R with 2 elements". Elements past the last field are left for close_seq.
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
  // seen is set only after a field has been read. An unknown key has its value skipped, and a
  // known key seen twice fails before its value is read. Once the map ends, each unseen Required
  // field is checked in field order and the first one is reported.
  std::vector<bool> seen(fields.size(), false);
  std::string key;
  for (;;) {
    bool has = false;
    JSON_TRY(map.next_key(key, has));
    if (!has) break;
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != key) ++i;
    if (i == fields.size()) {
      JSON_TRY(map.value_start());
      JSON_TRY(de.skip_value());
      continue;
    }
    if (seen[i]) return unpositioned("duplicate field `" + std::string(fields[i].name) + "`");
    JSON_TRY(map.value_start());
    JSON_TRY(read_field(i));
    seen[i] = true;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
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
  // A struct may come as a list of field values in order, or as an object keyed by field name; the
  // close matches the opener.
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
  // accept_comma is false just after an opener, so a comma cannot start the first element and an
  // empty container closes at once. No depth limit applies; open simply grows with the nesting.
  // For [1,{"a":[]}]: after 1 the comma continues the list, { pushes and its key a is read, [
  // pushes and ] closes it, then } and ] close the rest.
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
        accept_comma = false;
        break;
      default:
        return error_at_peek(std::string(kExpectedValue));
    }
    if (open.empty()) return {};
    frame = open.back();
    // Close containers until one has another element (or key) to come.
    for (;;) {
      const auto n = skip_white_space();
      if (n == ',' && accept_comma) {
        eat();
        break;
      }
      // A close must match the innermost opener. A mismatched bracket after a value is reported as
      // a missing separator.
      const bool closes = (n == ']' && frame == '[') || (n == '}' && frame == '{');
      if (!closes) {
        if (!n) return error_at_peek(std::string(frame == '[' ? kEofList : kEofObject));
        if (accept_comma) return error_at_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        // Right after an opener the outer loop reads the next element, and it rejects anything
        // that cannot start a value.
        break;
      }
      eat();
      open.pop_back();
      if (open.empty()) return {};
      frame = open.back();
      accept_comma = true;
    }
    // Every element of an object, the first included, starts with a string key and a colon.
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
  // first_ is cleared at the first element, and each later element needs a comma before it. A ] is
  // left unconsumed for close_seq.
  has_element = false;
  auto c = de_.skip_white_space();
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
  // A comma followed directly by ] is a trailing comma.
  if (c == ']') return de_.error_at_peek("trailing comma");
  if (!c) return de_.error_at_peek(std::string(kEofValue));
  has_element = true;
  return {};
}

Step MapAccess::next_key(std::string& key, bool& has_key) {
  // Follows the same walk as SeqAccess::next. The key is decoded into key, and the colon is left
  // for value_start.
  has_key = false;
  auto c = de_.skip_white_space();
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

// Must be called after a key is returned and before its value is read or skipped.
Step MapAccess::value_start() { return de_.parse_colon(); }

// ---- text maps ----

ReadResult<void> read_text_map(std::string_view body,
                               const std::function<void(std::string&& key, std::string&& value)>& put) {
  // Reads one flat object whose values must all be strings. Each pair is handed to put by move, in
  // document order, and neither string is kept afterwards.
  Deserializer de(body);
  std::string key;
  std::string value;
  Step s = de.read_map("a map", [&](MapAccess& map) -> Step {
    for (;;) {
      bool has = false;
      JSON_TRY(map.next_key(key, has));
      if (!has) return {};
      JSON_TRY(map.value_start());
      JSON_TRY(de.read_string(value));
      put(std::move(key), std::move(value));
      // A moved-from string may keep its bytes in its own small buffer.
      wipe_string(key);
      wipe_string(value);
      key = std::string();
      value = std::string();
    }
  });
  // Wiped again in case an error stopped the walk with partial text in either string.
  wipe_string(key);
  wipe_string(value);
  // Trailing content is checked only after the map has been read successfully.
  if (s) s = de.end();
  if (!s) return ReadError{fault_text(s.error())};
  return {};
}

}  // namespace proto::json
