// Strict JSON reading into declared records, and the compact JSON writer.
//
// Reading follows one fixed set of rules whose error texts are part of the
// protocol shared with the relay: every error is one line, a reason and
// " at line L column C" (columns count bytes; 0 means before the line's first
// byte). A record is a JSON object (keys in any order, unknown keys skipped,
// a field given twice refused, the first missing required field in
// declaration order reported) or a JSON array of the field values in
// declaration order. Nothing partial is ever returned.
//
// Declaring a record: a schema found by argument-dependent lookup.
//
//   struct DeviceRegistered { std::string account_id; std::string device_id; };
//   inline const proto::json::Schema<DeviceRegistered>& json_schema(proto::json::Tag<DeviceRegistered>) {
//     using proto::json::field;
//     static const proto::json::Schema<DeviceRegistered> schema{"DeviceRegistered", {
//         field("account_id", &DeviceRegistered::account_id),
//         field("device_id", &DeviceRegistered::device_id)}};
//     return schema;
//   }
//   proto::json::ReadResult<DeviceRegistered> r = proto::json::read_json<DeviceRegistered>(body);
//   if (!r) use(r.error().text);
//
// Fields: `field(name, &R::member)` is required, or optional when the member
// is a std::optional (absent or null: no value; the array form must still
// hold it). `defaulted_field(name, &R::member)` may be left out and keeps the
// value the record's default constructor gave it; in the array form it may be
// left out only from there to the end.
// Member types: std::string ("a string"), bool ("a boolean"), std::uint32_t
// ("u32"), std::uint64_t ("u64"), std::int64_t ("i64"), std::optional<T>,
// std::vector<T> ("a sequence"), enumerations (declare
// `json_variants(proto::json::Tag<E>)` returning a span of Variant<E>: read
// from "name" or {"name":null}) and other records (declare `json_schema`).
// Declare json_schema and json_variants before the type is first read; other
// member types specialise ValueReader<T> (a static read(Deserializer&, T&)).
//
// A JSON object of strings (names to texts, a later duplicate key wins) reads
// with read_text_map, which hands each pair over without leaving copies.
//
// Writing: CompactWriter builds compact JSON (no blank anywhere, keys in the
// order written, strings escaped as append_json_string does).
//
// Pure functions and plain values; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "proto/outcome.h"

namespace proto::json {

// A reading error: one line of text, reason then position.
struct ReadError {
  std::string text;
  bool operator==(const ReadError&) const = default;
};

template <class T>
using ReadResult = proto::Outcome<T, ReadError>;

// Names a type for argument-dependent lookup of json_schema and json_variants.
template <class T>
struct Tag {};

template <class E>
struct Variant {
  std::string_view name;
  E value;
};

// ---- reading machinery (used by the templates below) ----

// An error as the reader builds it: positioned (line >= 1) once the reader
// knows where it stopped.
struct Fault {
  std::string reason;
  std::size_t line = 0;
  std::size_t column = 0;
};
using Step = proto::Outcome<void, Fault>;

enum class FieldRule : std::uint8_t {
  Required,   // missing: an error in both forms
  Optional,   // missing in an object: no value; the array form must hold it
  Defaulted,  // missing: keeps the constructed value (array form: from here to the end)
};

struct FieldInfo {
  std::string_view name;
  FieldRule rule = FieldRule::Required;
};

class Deserializer;

// Walks the elements of a JSON array; next() leaves the reader at the next
// element's value, or reports that the array ended.
class SeqAccess {
 public:
  explicit SeqAccess(Deserializer& de) : de_(de) {}
  Step next(bool& has_element);

 private:
  Deserializer& de_;
  bool first_ = true;
};

// Walks the members of a JSON object: next_key() reads the next key (or
// reports the end), value_start() reads the colon before the value.
class MapAccess {
 public:
  explicit MapAccess(Deserializer& de) : de_(de) {}
  Step next_key(std::string& key, bool& has_key);
  Step value_start();

 private:
  Deserializer& de_;
  bool first_ = true;
};

// The reading cursor over one body. Each read_* call reads one value of its
// kind and positions its own errors.
class Deserializer {
 public:
  explicit Deserializer(std::string_view input) : input_(input) {}

  Step read_string(std::string& out);
  Step read_bool(bool& out);
  Step read_u32(std::uint32_t& out);
  Step read_u64(std::uint64_t& out);
  Step read_i64(std::int64_t& out);
  // An optional value: consumes a null (is_null true) or leaves the value.
  Step read_null_or_value(bool& is_null);
  // An enumeration given by name or as {"name":null}; index into names.
  Step read_enum(std::span<const std::string_view> names, std::size_t& index);
  Step read_seq(std::string_view expecting, const std::function<Step(SeqAccess&)>& visit);
  Step read_map(std::string_view expecting, const std::function<Step(MapAccess&)>& visit);
  // A record by its fields; read_field(i) reads field i's value.
  Step read_struct(std::string_view record_name, std::span<const FieldInfo> fields,
                   const std::function<Step(std::size_t)>& read_field);
  // Skips one value of any kind.
  Step skip_value();
  // Only white space may follow the value.
  Step end();

  // Internal cursor steps, shared with SeqAccess and MapAccess.
  std::optional<unsigned char> skip_white_space();
  void eat() { ++index_; }
  Fault error_here(std::string reason) const;     // after what was consumed
  Fault error_at_peek(std::string reason) const;  // at the next byte
  void place(Fault& fault) const;                 // positions an unpositioned fault
  Step parse_str(std::string& out);
  Step close_seq();
  Step close_map();
  Step parse_colon();

 private:
  struct Number;
  friend class SeqAccess;
  friend class MapAccess;
  std::optional<unsigned char> peek() const;
  Step parse_ident(std::string_view rest);
  Step parse_integer(bool positive, Number& out);
  Step parse_number(bool positive, std::uint64_t significand, Number& out);
  Step parse_long_integer(bool positive, std::uint64_t significand, Number& out);
  Step parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent, Number& out);
  Step parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp, Number& out);
  Step float_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent, Number& out);
  Step read_number(std::string_view expecting, Number& out);
  Fault peek_invalid_type(std::string_view expecting);
  Step parse_escape(std::string& out, bool keep);
  Step decode_hex_escape(std::uint16_t& out);
  Step skip_str();
  Step skip_integer();
  Step skip_decimal();
  Step skip_exponent();
  Step descend();
  void ascend() { ++depth_left_; }
  template <class T>
  Step read_integer(std::string_view expecting, T& out);

  std::string_view input_;
  std::size_t index_ = 0;
  int depth_left_ = 128;
};

// ---- type rules ----

template <class T>
struct ValueReader;

template <class T>
concept HasSchema = requires {
  json_schema(Tag<T>{});
};
template <class T>
concept HasVariants = std::is_enum_v<T> && requires {
  json_variants(Tag<T>{});
};

template <class R>
struct Field {
  FieldInfo info;
  std::function<Step(Deserializer&, R&)> read;
};

template <class R>
struct Schema {
  std::string_view name;
  std::vector<Field<R>> fields;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class R, class M>
Field<R> field(std::string_view name, M R::*member) {
  const FieldRule rule = IsOptional<M>::value ? FieldRule::Optional : FieldRule::Required;
  return {{name, rule}, [member](Deserializer& de, R& record) { return ValueReader<M>::read(de, record.*member); }};
}

template <class R, class M>
Field<R> defaulted_field(std::string_view name, M R::*member) {
  return {{name, FieldRule::Defaulted},
          [member](Deserializer& de, R& record) { return ValueReader<M>::read(de, record.*member); }};
}

template <>
struct ValueReader<std::string> {
  static Step read(Deserializer& de, std::string& out) { return de.read_string(out); }
};
template <>
struct ValueReader<bool> {
  static Step read(Deserializer& de, bool& out) { return de.read_bool(out); }
};
template <>
struct ValueReader<std::uint32_t> {
  static Step read(Deserializer& de, std::uint32_t& out) { return de.read_u32(out); }
};
template <>
struct ValueReader<std::uint64_t> {
  static Step read(Deserializer& de, std::uint64_t& out) { return de.read_u64(out); }
};
template <>
struct ValueReader<std::int64_t> {
  static Step read(Deserializer& de, std::int64_t& out) { return de.read_i64(out); }
};

template <class T>
struct ValueReader<std::optional<T>> {
  static Step read(Deserializer& de, std::optional<T>& out) {
    bool is_null = false;
    if (Step s = de.read_null_or_value(is_null); !s) return s;
    if (is_null) {
      out.reset();
      return {};
    }
    T value{};
    if (Step s = ValueReader<T>::read(de, value); !s) return s;
    out = std::move(value);
    return {};
  }
};

template <class T>
struct ValueReader<std::vector<T>> {
  static Step read(Deserializer& de, std::vector<T>& out) {
    std::vector<T> items;
    Step s = de.read_seq("a sequence", [&](SeqAccess& seq) -> Step {
      for (;;) {
        bool has = false;
        if (Step n = seq.next(has); !n) return n;
        if (!has) return {};
        T item{};
        if (Step r = ValueReader<T>::read(de, item); !r) return r;
        items.push_back(std::move(item));
      }
    });
    if (s) out = std::move(items);
    return s;
  }
};

template <HasVariants E>
struct ValueReader<E> {
  static Step read(Deserializer& de, E& out) {
    const auto variants = json_variants(Tag<E>{});
    std::vector<std::string_view> names;
    names.reserve(variants.size());
    for (const auto& v : variants) names.push_back(v.name);
    std::size_t index = 0;
    if (Step s = de.read_enum(names, index); !s) return s;
    out = variants[index].value;
    return {};
  }
};

template <HasSchema R>
struct ValueReader<R> {
  static Step read(Deserializer& de, R& out) {
    const Schema<R>& schema = json_schema(Tag<R>{});
    std::vector<FieldInfo> infos;
    infos.reserve(schema.fields.size());
    for (const auto& f : schema.fields) infos.push_back(f.info);
    R record{};
    Step s = de.read_struct(schema.name, infos, [&](std::size_t i) { return schema.fields[i].read(de, record); });
    if (s) out = std::move(record);
    return s;
  }
};

// The text of a positioned fault: reason + " at line L column C".
std::string fault_text(const Fault& fault);

// Reads the whole body as one T (a record or any type above).
template <class T>
ReadResult<T> read_json(std::string_view body) {
  Deserializer de(body);
  T value{};
  Step s = ValueReader<T>::read(de, value);
  if (s) s = de.end();
  if (!s) return ReadError{fault_text(s.error())};
  return value;
}

// Reads a JSON object of strings, calling put(key, value) for each member in
// order (a later duplicate key comes later, so it wins in a map). Any other
// shape is an error ("invalid type: ..., expected a map" and so on). The
// reader's own buffers are wiped; put owns what it is given.
ReadResult<void> read_text_map(std::string_view body,
                               const std::function<void(std::string&& key, std::string&& value)>& put);

// ---- writing ----

// Appends s as a JSON string: quotation mark and backslash escaped, \b \t \n
// \f \r for bytes 8, 9, 10, 12, 13, \u00xx (lowercase) for other bytes below
// 32, every other byte unchanged. The one JSON string escaper: every JSON
// (and TOML basic string, YAML double-quoted scalar) the program writes uses it.
void append_json_string(std::string& out, std::string_view s);

// The same escaping as a new string (a literal to splice into a file).
std::string json_string_literal(std::string_view s);

// Builds one compact JSON text; commas go in where needed.
class CompactWriter {
 public:
  CompactWriter& begin_object();
  CompactWriter& end_object();
  CompactWriter& begin_array();
  CompactWriter& end_array();
  CompactWriter& key(std::string_view name);
  CompactWriter& string(std::string_view value);
  template <class I>
  requires std::is_integral_v<I> &&(!std::is_same_v<I, bool>)CompactWriter& number(I value) {
    if constexpr (std::is_signed_v<I>)
      return signed_number(static_cast<std::int64_t>(value));
    else
      return unsigned_number(static_cast<std::uint64_t>(value));
  }
  CompactWriter& boolean(bool value);
  CompactWriter& null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  CompactWriter& signed_number(std::int64_t value);
  CompactWriter& unsigned_number(std::uint64_t value);
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

}  // namespace proto::json
