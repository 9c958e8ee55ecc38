// The compact JSON writer and the one JSON string escaper.
#include "proto/json.h"

namespace proto::json {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Compared as unsigned so bytes of 0x80 and above are not taken as negative and escaped as
    // control characters.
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

std::string json_string_literal(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_json_string(out, s);
  return out;
}

// first_ holds one flag per open container, true until it gets its first element. A value right
// after a key needs no comma, and at top level, with no container open, nothing is added.
void CompactWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

CompactWriter& CompactWriter::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

CompactWriter& CompactWriter::end_object() {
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

// Keys go through before_value too, so a comma separates members; setting after_key_ stops the
// following value from adding another.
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
