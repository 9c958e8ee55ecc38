// JSON settings files: the strict reader and the settings-file pretty printer.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <system_error>

#include "platform/files.h"
#include "proto/json.h"
#include "proto/utf8.h"
#include "setup/shared.h"

namespace json = boost::json;

namespace {

// A double as its shortest round-trip digits, laid out the way the settings
// files have always been written: 1.0, 0.00001, 1e-6, 1e16, 1.5e300.
std::string format_double(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "null";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point in the digits
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void write_value(std::string& out, const json::value& v, int level) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case json::kind::double_:
      out += format_double(v.get_double());
      break;
    case json::kind::string: {
      const json::string& s = v.get_string();
      proto::json::append_json_string(out, std::string_view(s.data(), s.size()));
      break;
    }
    case json::kind::array: {
      const json::array& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        break;
      }
      out += "[\n";
      for (std::size_t i = 0; i < a.size(); ++i) {
        indent(out, level + 1);
        write_value(out, a[i], level + 1);
        out += i + 1 < a.size() ? ",\n" : "\n";
      }
      indent(out, level);
      out += ']';
      break;
    }
    case json::kind::object: {
      const json::object& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      out += "{\n";
      std::size_t i = 0;
      for (const auto& member : o) {
        indent(out, level + 1);
        proto::json::append_json_string(out, std::string_view(member.key().data(), member.key().size()));
        out += ": ";
        write_value(out, member.value(), level + 1);
        out += ++i < o.size() ? ",\n" : "\n";
      }
      indent(out, level);
      out += '}';
      break;
    }
  }
}

// Numbers out of the double range parse as infinities, which no JSON text can
// hold; such a file is refused rather than rewritten with the value lost.
bool has_non_finite(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_:
      return !std::isfinite(v.get_double());
    case json::kind::array:
      for (const json::value& e : v.get_array()) {
        if (has_non_finite(e)) return true;
      }
      return false;
    case json::kind::object:
      for (const auto& m : v.get_object()) {
        if (has_non_finite(m.value())) return true;
      }
      return false;
    default:
      return false;
  }
}

// Settings files nest far less; past this the file is refused as too deep.
constexpr std::size_t kMaxDepth = 512;

// Builds the value as boost::json's own parser does, but reads each double
// from its source text with a correctly rounded conversion: the library's
// fast path can be one unit in the last place off, and setup must give back
// the numbers it doesn't own as they were.
struct ExactNumbersHandler {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  json::value_stack st;
  std::string number;  // the parts of a number split across calls

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double library_value, json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    double exact = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), exact);
    // Out of the double's range the library's infinity (refused later) or zero stands.
    if (ec != std::errc() || end != number.data() + number.size()) exact = library_value;
    number.clear();
    st.push_double(exact);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return false; }
  bool on_comment(json::string_view, json::error_code&) { return false; }
};

struct ParsedJson {
  json::value value;
  bool too_deep = false;
};

// The whole text as one JSON value, or none (too_deep tells the nesting was the fault).
std::optional<ParsedJson> parse_exactly(std::string_view text) {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  try {
    json::basic_parser<ExactNumbersHandler> parser(options);
    parser.handler().st.reset();
    json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec == json::error::too_deep) return ParsedJson{json::value(), true};
    if (ec || used != text.size()) return std::nullopt;
    return ParsedJson{parser.handler().st.release(), false};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string to_pretty_json(const json::value& value) {
  std::string out;
  write_value(out, value, 0);
  out += '\n';
  return out;
}

Result<json::object> read_json_file(const std::filesystem::path& path) {
  auto text = KIV_TRY(read_text_file_if_exists(path));
  if (!text || trim_white_space(*text).empty()) return json::object();
  std::optional<ParsedJson> parsed = parse_exactly(*text);
  if (parsed && parsed->too_deep) {
    return AppError::misconfigured(path_text(path) + " nests objects and arrays more than " +
                                   std::to_string(kMaxDepth) +
                                   " levels deep, so kiv won't rewrite it. Run this command without --apply and add "
                                   "the settings by hand");
  }
  if (!parsed || !parsed->value.is_object() || has_non_finite(parsed->value)) {
    return AppError::misconfigured(path_text(path) +
                                   " isn't a plain JSON object (it may have comments), so kiv "
                                   "won't rewrite it. Run this command without --apply and add "
                                   "the settings by hand");
  }
  return std::move(parsed->value.get_object());
}
