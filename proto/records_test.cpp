/*
 * Checks the relay record readers against a shared vectors file and against hand-written bodies.
 * Each body goes through the read_* function of its record, and the outcome becomes an empty
 * string on success or the exact error text. The value tests compare parsed fields in both the
 * object form, keyed by name, and the array form, read by position. They also cover defaults for
 * absent fields, string escapes, skipped unknown keys, duplicate keys and syntax errors inside
 * skipped values.
 */
#include "proto/records.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace {

// One vector: record picks the reader, input is the body, and error holds the full expected text
// when ok is false; error stays empty for cases that read.
struct RecordCase {
  std::string record;
  std::string input;
  bool ok = false;
  std::string error;
};

// Reads the vectors file under the source directory given at build time. A missing file leaves the
// text empty, and boost::json::parse throws on that as on any non-JSON text. at() and as_* throw
// when a case lacks record, input or ok or holds the wrong kind, so a malformed file fails the
// test rather than yielding fewer cases.
std::vector<RecordCase> load_cases() {
  std::ifstream in(KIV_SOURCE_DIR "/tests/vectors/json_records.json");
  std::stringstream text;
  text << in.rdbuf();
  const boost::json::value doc = boost::json::parse(text.str());
  std::vector<RecordCase> out;
  for (const auto& item : doc.at("cases").as_array()) {
    const auto& o = item.as_object();
    RecordCase c;
    c.record = std::string(o.at("record").as_string());
    c.input = std::string(o.at("input").as_string());
    c.ok = o.at("ok").as_bool();
    if (const auto* e = o.if_contains("error")) c.error = std::string(e->as_string());
    out.push_back(std::move(c));
  }
  return out;
}

// The outcome of reading a body: empty when it read, else the error line.
template <class R>
std::string outcome_of(const proto::json::ReadResult<R>& r) {
  // Reducing each result to a string lets every record type share one map value type and one
  // comparison.
  return r ? std::string() : r.error().text;
}

const std::map<std::string, std::function<std::string(std::string_view)>>& relay_readers() {
  // Built once on first call; the keys are the record names the vectors use, so a name not listed
  // here is treated as not a relay record.
  static const std::map<std::string, std::function<std::string(std::string_view)>> readers{
      {"DeviceRegistered", [](std::string_view b) { return outcome_of(read_device_registered(b)); }},
      {"AccountView", [](std::string_view b) { return outcome_of(read_account_view(b)); }},
      {"IssuerKeys", [](std::string_view b) { return outcome_of(read_issuer_keys(b)); }},
      {"IssuerKeyInfo", [](std::string_view b) { return outcome_of(read_issuer_key_info(b)); }},
      {"CredentialResponse", [](std::string_view b) { return outcome_of(read_credential_response(b)); }},
      {"ApiError", [](std::string_view b) { return outcome_of(read_api_error(b)); }},
  };
  return readers;
}

TEST(RelayRecords, OutsideVectorsReadWithTheirExactOutcome) {
  const auto cases = load_cases();
  std::size_t relay_cases = 0;
  for (const auto& c : cases) {
    const auto reader = relay_readers().find(c.record);
    if (reader == relay_readers().end()) continue;  // config.json, update.json and secrets.json cases
    ++relay_cases;
    SCOPED_TRACE(c.record + " " + c.input);
    const std::string got = reader->second(c.input);
    if (c.ok) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
  // Guards against a passing run that checked nothing, as when the file's record names no longer
  // match the map keys.
  EXPECT_GT(relay_cases, 0u) << "no relay record cases found in the vectors file";
}

TEST(RelayRecords, AccountViewWithOnlyRequiredFieldsTakesNoValuesAndDefaults) {
  // Only the four fields the record needs; every optional field must come back empty and both
  // flags false.
  const auto view = read_account_view(R"({"account_id":"a1","status":"active","devices_used":1,"device_limit":3})");
  ASSERT_TRUE(view) << view.error().text;
  EXPECT_EQ(view->account_id, "a1");
  EXPECT_EQ(view->status, "active");
  EXPECT_FALSE(view->plan);
  EXPECT_FALSE(view->credential_plan);
  EXPECT_FALSE(view->paid_until);
  EXPECT_FALSE(view->delete_after_days);
  EXPECT_EQ(view->devices_used, 1u);
  EXPECT_EQ(view->device_limit, 3u);
  EXPECT_FALSE(view->adult);
  EXPECT_FALSE(view->beta);
}

TEST(RelayRecords, AccountViewCarriesEveryGivenValue) {
  struct Row {
    const char* name;
    const char* body;
  };
  // The same values twice: once as an object whose keys run backwards, to show keys match by name,
  // and once as an array read by position in declaration order (account_id, plan, credential_plan,
  // status, paid_until, delete_after_days, devices_used, device_limit, adult, beta). The numbers
  // sit at extremes, the smallest 64-bit signed value and 4294967295. The plan appears as
  // {"agent":null} in the object and as "agent" in the array, and both read as
  // CredentialPlan::Agent.
  const Row rows[] = {
      {"object", R"({"beta":true,"adult":true,"device_limit":5,"devices_used":4294967295,"delete_after_days":30,)"
                 R"("paid_until":-9223372036854775808,"status":"banned","credential_plan":{"agent":null},"plan":"Pro",)"
                 R"("account_id":"acc"})"},
      {"array", R"(["acc","Pro","agent","banned",-9223372036854775808,30,4294967295,5,true,true])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto view = read_account_view(row.body);
    ASSERT_TRUE(view) << view.error().text;
    EXPECT_EQ(view->account_id, "acc");
    EXPECT_EQ(view->plan, "Pro");
    EXPECT_EQ(view->credential_plan, CredentialPlan::Agent);
    EXPECT_EQ(view->status, "banned");
    EXPECT_EQ(view->paid_until, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(view->delete_after_days, 30u);
    EXPECT_EQ(view->devices_used, 4294967295u);
    EXPECT_EQ(view->device_limit, 5u);
    EXPECT_TRUE(view->adult);
    EXPECT_TRUE(view->beta);
  }
}

TEST(RelayRecords, IssuerKeysKeepTheRelaysOrderAndFillDefaults) {
  // One list mixing both forms. The object element has no period or adult, so they default to Day
  // and false. The array element gives plan, day, period, spki, n, e, adult by position, here plan
  // "day" and period "hour".
  const auto keys = read_issuer_keys(R"({"keys":[{"plan":"chat","day":20000,"spki":"S1","n":"N","e":"E"},)"
                                     R"(["day",480001,"hour","S2","n2","e2",true]]})");
  ASSERT_TRUE(keys) << keys.error().text;
  ASSERT_EQ(keys->keys.size(), 2u);
  const IssuerKeyInfo& first = keys->keys[0];
  EXPECT_EQ(first.plan, CredentialPlan::Chat);
  EXPECT_EQ(first.day, 20000u);
  EXPECT_EQ(first.period, CredentialPeriod::Day);
  EXPECT_EQ(first.spki, "S1");
  EXPECT_FALSE(first.adult);
  const IssuerKeyInfo& second = keys->keys[1];
  EXPECT_EQ(second.plan, CredentialPlan::Day);
  EXPECT_EQ(second.day, 480001u);
  EXPECT_EQ(second.period, CredentialPeriod::Hour);
  EXPECT_EQ(second.spki, "S2");
  EXPECT_EQ(second.n, "n2");
  EXPECT_EQ(second.e, "e2");
  EXPECT_TRUE(second.adult);
}

TEST(RelayRecords, TextsAreDecodedAndArrayFormsFollowDeclarationOrder) {
  const auto reg = read_device_registered(R"(["acc\u00e9\n","dev\"\\\/"])");
  ASSERT_TRUE(reg) << reg.error().text;
  EXPECT_EQ(reg->account_id, "acc\xc3\xa9\n");
  EXPECT_EQ(reg->device_id, "dev\"\\/");

  // A high and low surrogate escape pair combine into one four-byte UTF-8 sequence, not two
  // encoded surrogates.
  const auto surrogate = read_credential_response(R"({"blind_signature":"\ud83d\ude00"})");
  ASSERT_TRUE(surrogate) << surrogate.error().text;
  EXPECT_EQ(surrogate->blind_signature, "\xf0\x9f\x98\x80");
}

TEST(RelayRecords, ApiErrorIgnoresUnknownKeysWhateverTheyHold) {
  // Unknown keys sit before, inside and after the error object. They hold nested arrays, objects,
  // a number with an exponent, literals and a string containing \"} that must not end the skip
  // early.
  const auto err = read_api_error(
      R"({"x":[[{"deep":[1,-2.5e3,true,false,null,"\"}"]}]],"error":{"message":"slow down","y":{"z":{}},)"
      R"("type":"rate_limited"},"z":{"a":"b"}})");
  ASSERT_TRUE(err) << err.error().text;
  EXPECT_EQ(err->error.type, "rate_limited");
  EXPECT_EQ(err->error.message, "slow down");
}

// A field given twice is refused even with an equal value, at the second key.
TEST(RelayRecords, AFieldGivenTwiceIsRefused) {
  struct Row {
    const char* body;
    std::string (*read)(std::string_view);
    const char* error;
  };
  // Each error names the key and points at its second occurrence; in the first row, column 17 is
  // the closing quote of the second "keys". The third row shows the check also holds inside a
  // nested object, with a space before the colon.
  const Row rows[] = {
      {R"({"keys":[],"keys":[]})", [](std::string_view b) { return outcome_of(read_issuer_keys(b)); },
       "duplicate field `keys` at line 1 column 17"},
      {R"({"account_id":"a","device_id":"d","account_id":"a"})",
       [](std::string_view b) { return outcome_of(read_device_registered(b)); },
       "duplicate field `account_id` at line 1 column 46"},
      {R"({"error":{"type":"t","message":"m","type" :"t"}})",
       [](std::string_view b) { return outcome_of(read_api_error(b)); }, "duplicate field `type` at line 1 column 42"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(row.read(row.body), row.error);
  }
}

// Malformed JSON inside a skipped value is still an error, in the same words
// as anywhere else.
TEST(RelayRecords, SkippedValuesAreStillCheckedForSyntax) {
  struct Row {
    const char* body;
    const char* error;
  };
  // Every row also has the valid field blind_signature, so each failure comes only from the
  // malformed value under x. The last row uses an ordinary literal so the raw tab inside the
  // string shows as \t.
  const Row rows[] = {
      {R"({"x":[1,],"blind_signature":"a"})", "expected value at line 1 column 9"},
      {R"({"x":{"a":1,},"blind_signature":"a"})", "key must be a string at line 1 column 13"},
      {R"({"x":{"a" 1},"blind_signature":"a"})", "expected `:` at line 1 column 11"},
      {R"({"x":[1 2],"blind_signature":"a"})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":"\q","blind_signature":"a"})", "invalid escape at line 1 column 8"},
      {R"({"x":1.,"blind_signature":"a"})", "invalid number at line 1 column 8"},
      {R"({"x":1e+,"blind_signature":"a"})", "invalid number at line 1 column 9"},
      {R"({"x":nul,"blind_signature":"a"})", "expected ident at line 1 column 9"},
      {R"({"x":[{"a":)", "EOF while parsing a value at line 1 column 11"},
      {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
      {"{\"x\":\"a\tb\",\"blind_signature\":\"a\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const auto r = read_credential_response(row.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, row.error);
  }
}

}  // namespace
