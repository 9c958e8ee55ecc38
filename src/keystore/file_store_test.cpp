/*
 * Checks the secrets file through the key store and through the file store's own functions: the
 * exact text and mode a save writes, which saves warn, that deleting every secret empties the
 * folder, how malformed or non-UTF-8 files are refused while left unchanged, how temporary paths
 * are named, and that the loader agrees with the shared JSON vectors. Each fixture test starts in
 * a fresh folder whose path_ lies under a kiv folder that does not exist yet, so the first save
 * has to make both the folder and the file.
 */
#include "keystore/file_store.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <iterator>

#include "keystore/file_store_test_fixture.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/paths.h"
#include "proto/json.h"
#include "text.h"

namespace {

TEST_F(FileStoreTest, WritesSortedKeysInTheExactLayoutWithMode0600) {
  // Stored out of order, to show the file sorts them by their bytes.
  const std::pair<std::string_view, std::string_view> entries[] = {
      {kNextDayCredentialSecret, "kiv1.next"},
      {kLocalProxyKeySecret, "kiv-local-x"},
      {kDeviceKeySecret, "c2VlZA"},
      {kDayCredentialSecret, "kiv1.\"today\""},
  };
  for (auto [name, value] : entries) {
    // stderr_of swallows the warning from the first save, which creates the file; an ASSERT inside
    // the lambda returns only from the lambda, but its failure is still recorded for the test.
    stderr_of([&] { ASSERT_TRUE(keystore_set(store_, name, value).has_value()); });
  }
  // Keys come out in byte order ("day-credential" before "device-key", since 'a' < 'e'), and the
  // quotes inside the value are written as \" in the file, doubled here by C++ escaping.
  EXPECT_EQ(slurp(path_),
            "{\n"
            "  \"day-credential\": \"kiv1.\\\"today\\\"\",\n"
            "  \"device-key\": \"c2VlZA\",\n"
            "  \"local-proxy-key\": \"kiv-local-x\",\n"
            "  \"next-day-credential\": \"kiv1.next\"\n"
            "}");
  // Windows has no modes: the file takes the access of its folder there.
  EXPECT_EQ(file_mode(path_), kBuildOs == BuildOs::Windows ? std::nullopt : std::optional<mode_t>(0600));
  // The temporary file was renamed over secrets.json, so none is left beside it.
  EXPECT_FALSE(fs::exists(json_temp_path(path_)));
}

// Only a set that makes the file warns; sets and deletes on an existing file print nothing.
TEST_F(FileStoreTest, WarnsWhenASaveCreatesTheFileAndOnlyThen) {
  EXPECT_EQ(stderr_of([&] { ASSERT_TRUE(keystore_set(store_, kLocalProxyKeySecret, "a").has_value()); }), warning());
  EXPECT_EQ(stderr_of([&] { ASSERT_TRUE(keystore_set(store_, kDeviceKeySecret, "b").has_value()); }), "");
  // Deleting device-key still leaves local-proxy-key, so the file must stay.
  EXPECT_EQ(stderr_of([&] { ASSERT_TRUE(keystore_delete(store_, kDeviceKeySecret).has_value()); }), "");
  EXPECT_TRUE(fs::exists(path_));

  // The last secret going removes the file; the next save creates and warns again.
  ASSERT_TRUE(keystore_delete(store_, kLocalProxyKeySecret).has_value());
  EXPECT_FALSE(fs::exists(path_));
  // With the file gone, this set is a creating save again, so the warning returns.
  EXPECT_EQ(stderr_of([&] { ASSERT_TRUE(keystore_set(store_, kDeviceKeySecret, "c").has_value()); }), warning());
  EXPECT_EQ(slurp(path_), "{\n  \"device-key\": \"c\"\n}");
}

// Deleting every secret, as unpairing does (some of them never stored),
// leaves nothing in the folder: the lock file of the changes goes too.
TEST_F(FileStoreTest, DeletingEverySecretLeavesNothingBehind) {
  ::testing::internal::CaptureStderr();  // the save that creates the file warns
  ASSERT_TRUE(keystore_set(store_, kDeviceKeySecret, "k").has_value());
  ASSERT_TRUE(keystore_set(store_, kDayCredentialSecret, "c").has_value());
  (void)::testing::internal::GetCapturedStderr();
  // Two of these names were never stored: deleting them after the file is gone must succeed
  // without making the file again.
  for (std::string_view name :
       {kDeviceKeySecret, kDayCredentialSecret, kNextDayCredentialSecret, kLocalProxyKeySecret}) {
    ASSERT_TRUE(keystore_delete(store_, name).has_value()) << name;
  }
  std::vector<std::string> left;
  // Anything left here, such as secrets.json, its temporary file or a lock file, would show up by
  // name in the failure.
  for (const auto& entry : fs::directory_iterator(path_.parent_path()))
    left.push_back(path_text(entry.path().filename()));
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST_F(FileStoreTest, DeletingAMissingNameLeavesTheFileUntouched) {
  const std::string compact = R"({"device-key":"k"})";
  put(compact);
  ASSERT_TRUE(keystore_delete(store_, kDayCredentialSecret).has_value());
  // The compact layout surviving proves no save ran, since a save would rewrite it with one entry
  // per line.
  EXPECT_EQ(slurp(path_), compact);  // not even rewritten in the file's own layout
}

TEST_F(FileStoreTest, ALaterDuplicateKeyWinsAndWhiteSpaceAroundIsFine) {
  // The reader keeps the later of two equal keys and accepts blanks and line ends before and after
  // the object.
  put(" \n{\"device-key\":\"first\",\"device-key\":\"second\"}\t\n");
  auto got = keystore_get(store_, kDeviceKeySecret);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->view(), "second");
}

TEST_F(FileStoreTest, BadFilesFailEveryOperationAndStayAsTheyAre) {
  const char* files[] = {
      "[]",                        // an array
      "{\"device-key\":1}",        // a number as a value
      "{\"device-key\":\"abc",     // cut off
      "{\"device-key\":\"k\"} x",  // something after the object
      "",                          // empty
      "{\"device-key\":null}",     // null is not a text
  };
  const std::string expected = path_text(path_) + " is not valid JSON";
  for (const char* text : files) {
    SCOPED_TRACE(text);
    put(text);
    auto got = keystore_get(store_, kDeviceKeySecret);
    auto set = keystore_set(store_, kDeviceKeySecret, "new");
    auto del = keystore_delete(store_, kDeviceKeySecret);
    // Each entry is a pointer to the operation's error, or null when it succeeded; ASSERT_NE then
    // reports any operation that accepted the bad file.
    for (const AppError* error :
         {got ? nullptr : &got.error(), set ? nullptr : &set.error(), del ? nullptr : &del.error()}) {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->kind, ErrorKind::KeychainFailed);
      EXPECT_EQ(error->message, expected);
    }
    EXPECT_EQ(slurp(path_), text);
  }
}

// Byte 0xff cannot start a UTF-8 sequence; this is reported as Failed with a "couldn't read"
// prefix, unlike syntax errors, which are KeychainFailed.
TEST_F(FileStoreTest, TextThatIsNotUtf8IsAReadError) {
  put("{\"device-key\":\"\xff\"}");
  auto got = keystore_get(store_, kDeviceKeySecret);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::Failed);
  // rfind with position 0 returns 0 only when the message starts with that prefix.
  EXPECT_EQ(got.error().message.rfind("couldn't read " + path_text(path_) + ": ", 0), 0u) << got.error().message;
}

// A half-written temporary file is already there; the save must replace it, not fail on the
// existing name.
TEST_F(FileStoreTest, AStaleTemporaryFileDoesNotBlockTheNextSave) {
  fs::create_directories(path_.parent_path());
  std::ofstream(json_temp_path(path_)) << "{\"half\":";
  ASSERT_TRUE(keystore_set(store_, kDeviceKeySecret, "k").has_value());
  EXPECT_EQ(slurp(path_), "{\n  \"device-key\": \"k\"\n}");
  EXPECT_FALSE(fs::exists(json_temp_path(path_)));
}

TEST_F(FileStoreTest, PathErrorsNameThePath) {
  // "/" has no file name, so the save refuses it before touching the disk.
  auto no_name = file_store_save("/", {});
  ASSERT_FALSE(no_name.has_value());
  EXPECT_EQ(no_name.error().message, "bad secrets path /");

  std::ofstream(dir_ / "plain-file") << "x";
  // The kiv folder would have to be made inside a regular file, so creating the folder fails and
  // the error names that folder.
  fs::path under_file = dir_ / "plain-file" / "kiv" / "secrets.json";
  SecretMap one;
  one.emplace("device-key", Secret("k"));
  auto blocked = file_store_save(under_file, one);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message.rfind("couldn't create " + path_text(under_file.parent_path()) + ": ", 0), 0u)
      << blocked.error().message;
}

TEST(JsonTempPath, ReplacesTheExtension) {
  // Only the last extension is replaced (archive.tar.gz -> archive.tar.json.tmp); .hidden counts
  // as having none, and a trailing dot counts as an empty extension that is replaced.
  const std::pair<const char*, const char*> cases[] = {
      {"/c/kiv/secrets.json", "/c/kiv/secrets.json.tmp"},
      {"/c/update.json", "/c/update.json.tmp"},
      {"/c/state.txt", "/c/state.json.tmp"},
      {"/c/archive.tar.gz", "/c/archive.tar.json.tmp"},
      {"/c/noext", "/c/noext.json.tmp"},
      {"/c/.hidden", "/c/.hidden.json.tmp"},
      {"/c/trailing.", "/c/trailing.json.tmp"},
      {"relative.json", "relative.json.tmp"},
  };
  for (auto [in, out] : cases) {
    SCOPED_TRACE(in);
    // path_from_utf8 on both sides keeps the comparison the same on Windows, where the separators
    // differ.
    EXPECT_EQ(json_temp_path(path_from_utf8(in)), path_from_utf8(out));
  }
}

TEST(SecretsFileText, LaysOutOneEntryPerLine) {
  SecretMap one;
  one.emplace("device-key", Secret("k"));
  EXPECT_EQ(secrets_file_text(one), "{\n  \"device-key\": \"k\"\n}");
  SecretMap escapes;
  escapes.emplace("b", Secret("\x1f\r"));
  escapes.emplace("a", Secret("\xC3\xA9/"));
  EXPECT_EQ(secrets_file_text(escapes), "{\n  \"a\": \"\xC3\xA9/\",\n  \"b\": \"\\u001f\\r\"\n}");
}

// The shared reading outcomes for the secrets file: the reader's own error
// text, and the key store's "is not valid JSON" for every refused input.
TEST_F(FileStoreTest, SharedSecretsVectors) {
  std::ifstream in(KIV_SOURCE_DIR "/tests/vectors/json_records.json", std::ios::binary);
  ASSERT_TRUE(in) << "missing vectors";
  std::stringstream text;
  text << in.rdbuf();
  auto doc = boost::json::parse(text.str());
  int seen = 0;
  for (const auto& item : doc.at("cases").as_array()) {
    const auto& c = item.as_object();
    // The vectors file holds cases for several record types; only the Secrets ones apply here.
    if (c.at("record").as_string() != "Secrets") continue;
    ++seen;
    std::string input(c.at("input").as_string());
    bool ok = c.at("ok").as_bool();
    SCOPED_TRACE(input);

    // The callback drops every entry, so this checks only whether the reader accepts or refuses
    // the input, and with what text.
    auto read = proto::json::read_text_map(input, [](std::string&&, std::string&&) {});
    EXPECT_EQ(static_cast<bool>(read), ok);
    if (!ok && !read) {
      EXPECT_EQ(read.error().text, std::string(c.at("error").as_string()));
    }

    put(input);
    // The loader must agree on the outcome but reports every refusal with its own "is not valid
    // JSON" message.
    auto loaded = file_store_load(path_);
    ASSERT_EQ(loaded.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(loaded.error().message, path_text(path_) + " is not valid JSON");
    }
  }
  // Guards against the filter matching no case, which would let the test pass with nothing
  // checked.
  EXPECT_GT(seen, 0);
}

}  // namespace
