/*
 * Checks the JSON reader and the compact writer from proto/json.h against exact results. Each
 * record here gets a json_schema overload chosen by its Tag. read_json<T> uses that schema to
 * match keys to members, and a type with json_variants reads as a named enumeration. The helpers
 * error_of and error_of_map reduce a read to its error text, empty on success. That makes most
 * cases a table row of input and expected message, with line and column. The writer cases build
 * bodies by chained calls and check that each escaped string reads back to the same bytes.
 */
#include "proto/json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Records shaped like the program's own files, to show that the schema
// facility expresses them: a nested optional section, a list of texts, and
// fields that are both optional and defaulted.
struct Section {
  std::string ca;
  std::vector<std::string> api_pins;
};
struct Settings {
  std::string relay_url;
  std::string api_url;
  // Optional, so input without the key still reads and leaves it empty, as the nested-section test
  // shows.
  std::optional<std::string> app_url;
  std::string device_id;
  std::string account_id;
  // A whole nested object, read through the Section schema found by its own Tag overload.
  std::optional<Section> test;
};
struct Schedule {
  std::int64_t next_check = 0;
  std::optional<std::string> settings_version;
};
struct Numbers {
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
};
struct Nested {
  std::vector<std::vector<std::uint32_t>> rows;
};
struct Tree {
  // Refers to its own type, so reading it recurses once per level; the deep-nesting test uses it
  // to reach the depth limit.
  std::vector<Tree> kids;
};

using proto::json::defaulted_field;
using proto::json::field;
using proto::json::Schema;
using proto::json::Tag;

const Schema<Section>& json_schema(Tag<Section>) {
  // A function-local static is built on the first call and lives to the end of the program, so the
  // returned reference stays valid for every later read.
  static const Schema<Section> s{"TestMode", {field("ca", &Section::ca), field("api_pins", &Section::api_pins)}};
  return s;
}
const Schema<Settings>& json_schema(Tag<Settings>) {
  // The name given here is the same record name the vectors file uses for these cases.
  static const Schema<Settings> s{"Config",
                                  {field("relay_url", &Settings::relay_url), field("api_url", &Settings::api_url),
                                   field("app_url", &Settings::app_url), field("device_id", &Settings::device_id),
                                   field("account_id", &Settings::account_id), field("test", &Settings::test)}};
  return s;
}
const Schema<Schedule>& json_schema(Tag<Schedule>) {
  // Both keys use defaulted_field, so input may leave either out; the Numbers rows that give one
  // key and still read show the same rule.
  static const Schema<Schedule> s{"State",
                                  {defaulted_field("next_check", &Schedule::next_check),
                                   defaulted_field("settings_version", &Schedule::settings_version)}};
  return s;
}
const Schema<Numbers>& json_schema(Tag<Numbers>) {
  static const Schema<Numbers> s{"Numbers",
                                 {defaulted_field("u32", &Numbers::u32), defaulted_field("i64", &Numbers::i64),
                                  defaulted_field("u64", &Numbers::u64)}};
  return s;
}
const Schema<Nested>& json_schema(Tag<Nested>) {
  static const Schema<Nested> s{"Nested", {field("rows", &Nested::rows)}};
  return s;
}

const Schema<Tree>& json_schema(Tag<Tree>) {
  static const Schema<Tree> s{"Tree", {field("kids", &Tree::kids)}};
  return s;
}

// Collects the pairs that read_text_map hands to the callback, and insert_or_assign lets a later
// duplicate key replace an earlier one. The map is copied to into even when reading fails, so the
// caller sees the pairs handed over before the error.
std::string error_of_map(std::string_view body, std::map<std::string, std::string>* into = nullptr) {
  std::map<std::string, std::string> map;
  const auto r = proto::json::read_text_map(
      body, [&](std::string&& k, std::string&& v) { map.insert_or_assign(std::move(k), std::move(v)); });
  if (into) *into = map;
  return r ? std::string() : r.error().text;
}

// Reads the whole body as T and keeps only the error text, or an empty string when it reads, so
// each row compares one string.
template <class T>
std::string error_of(std::string_view body) {
  const auto r = proto::json::read_json<T>(body);
  return r ? std::string() : r.error().text;
}

// Runs the shared cases from the vectors file, each naming a record, an input, whether it reads
// and otherwise the error text. Only Config, State and Secrets cases apply here, Secrets being
// read as the flat text map.
TEST(JsonReader, OutsideVectorsForTheProgramsOwnFiles) {
  std::ifstream in(KIV_SOURCE_DIR "/tests/vectors/json_records.json");
  std::stringstream text;
  text << in.rdbuf();
  const boost::json::value doc = boost::json::parse(text.str());
  int seen = 0;
  for (const auto& item : doc.at("cases").as_array()) {
    const auto& o = item.as_object();
    const std::string record(o.at("record").as_string());
    const std::string input(o.at("input").as_string());
    std::string got;
    if (record == "Config") {
      got = error_of<Settings>(input);
    } else if (record == "State") {
      got = error_of<Schedule>(input);
    } else if (record == "Secrets") {
      got = error_of_map(input);
    } else {
      // Cases for other records are skipped and not counted in seen.
      continue;
    }
    ++seen;
    SCOPED_TRACE(record + " " + input);
    const auto* error = o.if_contains("error");
    EXPECT_EQ(got, o.at("ok").as_bool() ? std::string() : std::string(error->as_string()));
  }
  // Fails when the file gave no applicable case, which would otherwise pass with nothing checked.
  EXPECT_GT(seen, 0);
}

TEST(JsonReader, NestedSectionAndListAreRead) {
  // The nested object lists api_pins before ca, so keys are matched by name, not by their order in
  // the schema.
  const auto s = proto::json::read_json<Settings>(
      R"({"relay_url":"r","api_url":"a","device_id":"d","account_id":"x","test":{"api_pins":["p1","p2"],"ca":"/c"}})");
  ASSERT_TRUE(s) << s.error().text;
  ASSERT_TRUE(s->test);
  EXPECT_EQ(s->test->ca, "/c");
  EXPECT_EQ(s->test->api_pins, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_FALSE(s->app_url);
}

TEST(JsonReader, TextMapHandsOverEveryPairAndTheLaterDuplicateWins) {
  std::map<std::string, std::string> map;
  // Blanks around the object are allowed; b appears twice and the later value, with its escape
  // turned into a newline, is the one kept.
  EXPECT_EQ(error_of_map(R"( {"b":"2","a":"1","b":"3\n"} )", &map), "");
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3\n"}}));
  // The column is the last byte read: null ends at byte 17 of the input.
  EXPECT_EQ(error_of_map(R"({"a":"1","b":null})"), "invalid type: null, expected a string at line 1 column 17");
  EXPECT_EQ(error_of_map(R"("a")"), "invalid type: string \"a\", expected a map at line 1 column 3");
  EXPECT_EQ(error_of_map(""), "EOF while parsing a value at line 1 column 0");
}

// How integers and other numbers read into integer fields, and how the
// messages show the number that was met.
TEST(JsonReader, NumbersInIntegerFields) {
  struct Row {
    const char* body;
    const char* error;  // empty: reads
  };
  // For {"u32":-1} the column is 9, the byte of the 1. Literals with a fraction or exponent, -0,
  // and integers beyond the 64-bit ranges read as floating point, shown as the nearest double.
  // 1e-400 underflows to 0 and is still refused as floating point, while 1e400 does not fit at
  // all.
  const Row rows[] = {
      {R"({"u32":0,"i64":-9223372036854775808,"u64":18446744073709551615})", ""},
      {R"({"u32":-0})", "invalid type: floating point `-0`, expected u32 at line 1 column 9"},
      {R"({"u32":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"u64":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"u64":18446744073709551616})",
       "invalid type: floating point `18446744073709552000`, expected u64 at line 1 column 27"},
      {R"({"i64":-9223372036854775809})",
       "invalid type: floating point `-9223372036854776000`, expected i64 at line 1 column 27"},
      {R"({"i64":9223372036854775807})", ""},
      {R"({"u32":0.1})", "invalid type: floating point `0.1`, expected u32 at line 1 column 10"},
      {R"({"u32":1e21})", "invalid type: floating point `1000000000000000000000`, expected u32 at line 1 column 11"},
      {R"({"u32":2.5E-3})", "invalid type: floating point `0.0025`, expected u32 at line 1 column 13"},
      {R"({"u32":1e-400})", "invalid type: floating point `0`, expected u32 at line 1 column 13"},
      {R"({"u32":1e400})", "number out of range at line 1 column 12"},
      {R"({"u32":01})", "invalid number at line 1 column 9"},
      {R"({"u32":-})", "invalid number at line 1 column 9"},
      {R"({"u32":1.})", "invalid number at line 1 column 10"},
      {R"({"u32":1.)", "EOF while parsing a value at line 1 column 9"},
      {R"({"u32":1e})", "invalid number at line 1 column 10"},
      {R"({"u32":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 10"},
      {R"({"u32":[1]})", "invalid type: sequence, expected u32 at line 1 column 7"},
      {R"({"u32":+1})", "expected value at line 1 column 8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(error_of<Numbers>(row.body), row.error);
  }
}

TEST(JsonReader, PositionsCountBytesAndLines) {
  struct Row {
    const char* body;
    const char* error;
  };
  const Row rows[] = {
      // The duplicate is reported where reading stopped, after the blanks that follow the key.
      {"{\"u32\":1,\n  \"u32\"  :2}", "duplicate field `u32` at line 2 column 9"},
      // Multi-byte characters count one column per byte.
      {"{\"\xc3\xa9\":1,\"u32\":true}", "invalid type: boolean `true`, expected u32 at line 1 column 18"},
      {"\n\n  [1,2,3,4]", "trailing characters at line 3 column 10"},
      {"{\"u32\":1}\r\n\r\n{}", "trailing characters at line 3 column 1"},
      {"{\"u32\":1", "EOF while parsing an object at line 1 column 8"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"u32\" 1}", "expected `:` at line 1 column 8"},
      {"{\"u32\":1,,}", "key must be a string at line 1 column 10"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(error_of<Numbers>(row.body), row.error);
  }
}

TEST(JsonReader, StringEscapesAndEncoding) {
  struct Row {
    const char* body;
    const char* value;  // when it reads
    const char* error;
  };
  // Each input is a list of one string. A surrogate pair combines into one four-byte character, a
  // high surrogate not followed by a low one is refused, and bytes that are not valid UTF-8 are
  // refused.
  const Row rows[] = {
      {R"(["\u0041\u00e9\u20ac\ud834\udd1e\b\f\t\r\/"])", "A\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\b\f\t\r/", ""},
      {R"(["\ude00"])", "", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"(["\ud800x"])", "", "unexpected end of hex escape at line 1 column 8"},
      {R"(["\ud800\u0041"])", "", "lone leading surrogate in hex escape at line 1 column 14"},
      {R"(["\u12G4"])", "", "invalid escape at line 1 column 7"},
      {R"(["\u12)", "", "EOF while parsing a string at line 1 column 6"},
      {"[\"\xff\"]", "", "invalid unicode code point at line 1 column 4"},
      {"[\"\xc0\xaf\"]", "", "invalid unicode code point at line 1 column 5"},
      {"[\"a\nb\"]", "", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
  };
  struct Text {
    std::string ca;
    std::vector<std::string> api_pins;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const auto r = proto::json::read_json<std::vector<std::string>>(row.body);
    // An empty error text marks a row that must read and yield exactly one element equal to value.
    if (*row.error == '\0') {
      ASSERT_TRUE(r) << r.error().text;
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0], row.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, row.error);
    }
  }
}

TEST(JsonReader, MessagesQuoteStringsAsTheReaderShowsThem) {
  EXPECT_EQ(error_of<Numbers>(R"({"u32":"a\"b\\c\n\t\u0001\u00e9\u200b"})"),
            "invalid type: string \"a\\\"b\\\\c\\n\\t\\u{1}\xc3\xa9\\u{200b}\", expected u32 at line 1 column 38");
}

enum class Color : std::uint8_t { Red, Green };
// Lists the wire names for Color; the reader looks a name up here, and the unknown-variant message
// lists them in this order.
std::span<const proto::json::Variant<Color>> json_variants(Tag<Color>) {
  static constexpr proto::json::Variant<Color> kVariants[] = {{"red", Color::Red}, {"green", Color::Green}};
  return kVariants;
}

// A variant reads either as its name string or as an object with that name as its only key and
// null as its value.
TEST(JsonReader, EnumerationsByNameOrOneKeyObject) {
  struct Row {
    const char* body;
    const char* error;
  };
  // A second key is refused at column 12, where it starts. A value other than null is refused as
  // not unit, and a non-string key as not a variant identifier.
  const Row rows[] = {
      {R"(["green",{"red":null},{ "green" : null }])", ""},
      {R"(["Red"])", "unknown variant `Red`, expected `red` or `green` at line 1 column 6"},
      {R"([{"red":null,"green":null}])", "expected value at line 1 column 12"},
      {R"([{"red":null)", "EOF while parsing an object at line 1 column 12"},
      {R"([{"red"}])", "expected `:` at line 1 column 8"},
      {R"([{"red":false}])", "invalid type: boolean `false`, expected unit at line 1 column 13"},
      {R"([{5:null}])", "invalid type: integer `5`, expected variant identifier at line 1 column 3"},
      {R"([null])", "expected value at line 1 column 2"},
      // A name read from outside is quoted on one line, its control characters shown as escapes.
      {R"(["a\nb\u001b[2J"])", "unknown variant `a\\u{a}b\\u{1b}[2J`, expected `red` or `green` at line 1 column 16"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(error_of<std::vector<Color>>(row.body), row.error);
  }
  // The list keeps its order, and both forms give the same values.
  const auto colors = proto::json::read_json<std::vector<Color>>(R"(["green",{"red":null}])");
  ASSERT_TRUE(colors);
  EXPECT_EQ(*colors, (std::vector<Color>{Color::Green, Color::Red}));
}

// The error comes at byte 128, long before the 100000 brackets run out, so the reader stops
// instead of recursing through them all.
TEST(JsonReader, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // Each level is a record in its array form holding the list of kids.
  EXPECT_EQ(error_of<Tree>(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
  // Four brackets: the outer Tree in array form, its kids list, one kid, and that kid's empty kids
  // list.
  EXPECT_EQ(error_of<Tree>("[[[[]]]]"), "");
  // Skipped values have no depth limit and need no stack.
  std::string skipped = "{\"other\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"rows\":[[1],[]]}";
  // The unknown key other is skipped whole, 100000 levels deep, and rows after it still reads.
  const auto r = proto::json::read_json<Nested>(skipped);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->rows, (std::vector<std::vector<std::uint32_t>>{{1}, {}}));
}

// Keys and values come out in call order with no blanks, and the writer adds each comma and colon
// itself.
TEST(CompactWriter, RequestBodiesAreCompactAndInOrder) {
  proto::json::CompactWriter pair;
  pair.begin_object()
      .key("code")
      .string("ABCD2345")
      .key("device")
      .begin_object()
      .key("public_key")
      .string("pk")
      .key("name")
      .string("Ann's laptop \"work\"\nline")
      .key("kind")
      .string("tool")
      .end_object()
      .end_object();
  EXPECT_EQ(pair.text(),
            R"({"code":"ABCD2345","device":{"public_key":"pk","name":"Ann's laptop \"work\"\nline","kind":"tool"}})");

  proto::json::CompactWriter credential;
  credential.begin_object()
      .key("plan")
      .string("chat")
      .key("adult")
      .boolean(true)
      .key("day")
      .number(std::uint32_t{20000})
      .key("blind_message")
      .string("bm")
      .end_object();
  EXPECT_EQ(credential.text(), R"({"plan":"chat","adult":true,"day":20000,"blind_message":"bm"})");

  proto::json::CompactWriter list;
  list.begin_array().number(-5).null().begin_array().end_array().begin_object().end_object().boolean(false).end_array();
  EXPECT_EQ(list.text(), R"([-5,null,[],{},false])");
}

// Only quote, backslash and bytes below 0x20 are escaped. DEL, slash and bytes of 0x80 and above,
// valid UTF-8 or not, are copied as they are.
TEST(CompactWriter, StringEscaping) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"plain text, with blanks", "\"plain text, with blanks\""},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string("\b\t\n\f\r", 5), R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f/\xc3\xa9\xff", "\"\x7f/\xc3\xa9\xff\""},
      {"C:\\Tools\\kiv.exe", R"("C:\\Tools\\kiv.exe")"},
      {"\xE2\x80\xA8 line separator", "\"\xE2\x80\xA8 line separator\""},
      {"", "\"\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.out);
    std::string out = "[";
    proto::json::append_json_string(out, row.in);
    EXPECT_EQ(out, "[" + row.out);
    // Drops the leading bracket so out holds just the literal, which the read-back below wraps
    // again.
    out.erase(0, 1);
    EXPECT_EQ(proto::json::json_string_literal(row.in), row.out);
    // What is written reads back to the same text.
    if (row.in.find('\xff') == std::string::npos) {
      const auto back = proto::json::read_json<std::vector<std::string>>("[" + out + "]");
      ASSERT_TRUE(back) << back.error().text;
      EXPECT_EQ((*back)[0], row.in);
    }
  }
}

}  // namespace
