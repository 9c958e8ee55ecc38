/*
 * Tests reading and writing config.json through the ConfigTest fixture, which gives each test a
 * fresh folder and a file key store. Parsing is checked against shared vectors and hand-written
 * cases, with errors compared by exact message through not_valid. config_file_text is checked byte
 * for byte and by reading its output back. save_pairing is checked for what it leaves in the key
 * store, and for keeping the stored key when a later step fails.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>

#include "config/config_test_fixture.h"
#include "proto/base64url.h"
#include "text.h"

namespace {

// The shared reading outcomes for config.json, with the reader's exact texts.
TEST_F(ConfigTest, SharedConfigVectors) {
  std::ifstream in(KIV_SOURCE_DIR "/tests/vectors/json_records.json", std::ios::binary);
  ASSERT_TRUE(in) << "missing vectors";
  std::stringstream text;
  text << in.rdbuf();
  auto doc = boost::json::parse(text.str());
  // Counts the Config cases, so the test fails instead of passing empty when the vector file holds
  // none of them.
  int seen = 0;
  for (const auto& item : doc.at("cases").as_array()) {
    const auto& c = item.as_object();
    // The vector file holds other record types as well; only Config cases are read here.
    if (c.at("record").as_string() != "Config") continue;
    ++seen;
    std::string input(c.at("input").as_string());
    SCOPED_TRACE(input);
    put(input);
    auto read = read_config_file(path_);
    ASSERT_EQ(read.has_value(), c.at("ok").as_bool()) << (read ? "" : read.error().message);
    if (read) {
      // A successful read of an existing file must give a config, never the empty "not paired"
      // value.
      EXPECT_TRUE(read->has_value());
    } else {
      EXPECT_EQ(read.error().kind, ErrorKind::Failed);
      EXPECT_EQ(read.error().message, not_valid(std::string(c.at("error").as_string())));
    }
  }
  EXPECT_GT(seen, 0);
}

TEST_F(ConfigTest, ReadsOptionalKeysAndIgnoresUnknownOnes) {
  struct Case {
    const char* title;
    const char* text;
    std::optional<std::string> app_url;
    std::optional<TestMode> test;
  };
  // Every text carries the same four required values, so only app_url and test differ between
  // cases. A null app_url reads as absent, and an unknown key is skipped whatever its shape.
  const Case cases[] = {
      {"no app_url or test", R"({"relay_url":"r","api_url":"a","device_id":"d","account_id":"x"})", {}, {}},
      {"null app_url", R"({"relay_url":"r","api_url":"a","app_url":null,"device_id":"d","account_id":"x"})", {}, {}},
      {"extra key of any shape",
       R"({"relay_url":"r","extra":{"n":[1,2]},"api_url":"a","device_id":"d","account_id":"x"})",
       {},
       {}},
      {"keys in another order with app_url and test",
       R"({"test":{"api_pins":["p1","p2"],"ca":"/ca.pem"},"account_id":"x","device_id":"d","app_url":"w",)"
       R"("api_url":"a","relay_url":"r"})",
       "w", TestMode{"/ca.pem", {"p1", "p2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    put(c.text);
    auto read = read_config_file(path_);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_TRUE(read->has_value());
    const Config& config = **read;
    EXPECT_EQ(config.relay_url, "r");
    EXPECT_EQ(config.api_url, "a");
    EXPECT_EQ(config.device_id, "d");
    EXPECT_EQ(config.account_id, "x");
    EXPECT_EQ(config.app_url, c.app_url);
    EXPECT_EQ(config.test, c.test);
  }
}

TEST_F(ConfigTest, RefusedFilesGiveTheirMessages) {
  struct Case {
    const char* title;
    const char* text;
    std::string reason;
  };
  // The reasons, with their line and column, are the JSON reader's own texts, wrapped by
  // not_valid. Reading goes through load_config, so these errors must also reach the caller
  // unchanged on the loading path.
  const Case cases[] = {
      {"a key twice", R"({"relay_url":"r","relay_url":"r","api_url":"a","device_id":"d","account_id":"x"})",
       "duplicate field `relay_url` at line 1 column 28"},
      {"test lacks api_pins", R"({"relay_url":"r","api_url":"a","device_id":"d","account_id":"x","test":{"ca":"c"}})",
       "missing field `api_pins` at line 1 column 81"},
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    put(c.text);
    auto read = load_config(env_.config_dir);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, ErrorKind::Failed);
    EXPECT_EQ(read.error().message, not_valid(c.reason));
  }
}

TEST_F(ConfigTest, MissingFileIsNotPairedAndUnreadableOnesAreReadErrors) {
  auto missing = load_config(env_.config_dir);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // Bytes that are not valid UTF-8 make the read fail with a "couldn't read" error, not with the
  // invalid-config message.
  put("{\"relay_url\":\"\xC0\xAF\"}");
  auto not_utf8 = read_config_file(path_);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().message.rfind("couldn't read " + path_text(path_) + ": ", 0), 0u);

  fs::remove(path_);
  // A folder where the file should be is also a read error, not "not paired".
  fs::create_directories(path_);
  auto folder = read_config_file(path_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message.rfind("couldn't read " + path_text(path_) + ": ", 0), 0u);
}

TEST_F(ConfigTest, TestModeIsRefusedOnlyByReleaseBuilds) {
  put(R"({"relay_url":"r","api_url":"a","device_id":"d","account_id":"x","test":{"ca":"c","api_pins":[]}})");
  auto loaded = load_config(env_.config_dir);
  // The outcome depends on how the test binary was built, so both branches are written and each is
  // checked only in its own build.
  if (release_build()) {
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, ErrorKind::Misconfigured);
  } else {
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(loaded->has_value());
    EXPECT_TRUE((*loaded)->test.has_value());
  }
  // read_config_file never looks at it, so unpairing can still remove such a file.
  EXPECT_TRUE(read_config_file(path_).has_value());
  EXPECT_EQ(test_mode_error(path_).message,
            path_text(path_) +
                " was made in test mode by a staging build of kiv. This kiv is a release build, which trusts only "
                "the public certificate authorities and the model API pins built into it. Run `kiv unpair`, then "
                "pair again from Account > Set up a coding tool in the Velmora web app");
}

// Compares exact bytes. plain has no app_url key at all. full has an escaped quote, backslash and
// newline in device_id, and two pins each on its own line. no_pins shows an empty list as "[]".
TEST(ConfigFileText, ExactLayouts) {
  Config plain = sample();
  plain.app_url.reset();
  Config full = sample();
  full.device_id = "d\"\\\n";
  full.test = TestMode{"/etc/kiv/ca.pem", {"pinA=", "pinB="}};
  Config no_pins = sample();
  no_pins.test = TestMode{"ca.pem", {}};
  const std::pair<const Config*, const char*> cases[] = {
      {&plain,
       "{\n  \"relay_url\": \"https://relay.example\",\n  \"api_url\": \"https://api.example\",\n"
       "  \"device_id\": \"dev-1\",\n  \"account_id\": \"acc-1\"\n}\n"},
      {&full,
       "{\n  \"relay_url\": \"https://relay.example\",\n  \"api_url\": \"https://api.example\",\n"
       "  \"app_url\": \"https://app.example\",\n  \"device_id\": \"d\\\"\\\\\\n\",\n  \"account_id\": \"acc-1\",\n"
       "  \"test\": {\n    \"ca\": \"/etc/kiv/ca.pem\",\n    \"api_pins\": [\n      \"pinA=\",\n      \"pinB=\"\n"
       "    ]\n  }\n}\n"},
      {&no_pins,
       "{\n  \"relay_url\": \"https://relay.example\",\n  \"api_url\": \"https://api.example\",\n"
       "  \"app_url\": \"https://app.example\",\n  \"device_id\": \"dev-1\",\n  \"account_id\": \"acc-1\",\n"
       "  \"test\": {\n    \"ca\": \"ca.pem\",\n    \"api_pins\": []\n  }\n}\n"},
  };
  for (auto [config, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(config_file_text(*config), expected);
  }
}

TEST_F(ConfigTest, WrittenFilesReadBackTheSame) {
  Config full = sample();
  full.test = TestMode{"/ca.pem", {"p"}};
  // A config with no test section and one with a test section must both compare equal after a
  // write and a read, so the writer and the schema agree.
  for (const Config& config : {sample(), full}) {
    put(config_file_text(config));
    auto read = read_config_file(path_);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(**read, config);
  }
}

TEST_F(ConfigTest, SavePairingStoresTheKeyDropsOldCredentialsAndWritesTheFile) {
  ASSERT_TRUE(keystore_set(env_.keystore, kDayCredentialSecret, "kiv1.old").has_value());
  ASSERT_TRUE(keystore_set(env_.keystore, kNextDayCredentialSecret, "kiv1.older").has_value());
  // The local proxy key is not a pairing credential, and it must survive a new pairing.
  ASSERT_TRUE(keystore_set(env_.keystore, kLocalProxyKeySecret, "kiv-local-k").has_value());
  DeviceKey key = new_device_key();

  ASSERT_TRUE(save_pairing(env_, key, sample()).has_value());

  auto stored = keystore_get(env_.keystore, kDeviceKeySecret);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  // The key store holds the seed as base64url text. Decoding it and rebuilding the key must give
  // the same public key.
  auto seed = base64url_decode((*stored)->view());
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(DeviceKey::from_seed(*seed)->public_key(), key.public_key());
  EXPECT_FALSE(keystore_get(env_.keystore, kDayCredentialSecret)->has_value());
  EXPECT_FALSE(keystore_get(env_.keystore, kNextDayCredentialSecret)->has_value());
  EXPECT_TRUE(keystore_get(env_.keystore, kLocalProxyKeySecret)->has_value());
  EXPECT_EQ(slurp(path_), config_file_text(sample()));
  EXPECT_TRUE(slurp(path_).ends_with("}\n"));
}

TEST_F(ConfigTest, SavePairingFailureKeepsTheStoredKey) {
  fs::create_directories(dir_ / "config");
  // A plain file where the config folder should be makes folder creation fail, after the key has
  // already been stored.
  std::ofstream(env_.config_dir) << "a file where the folder should be";
  DeviceKey key = new_device_key();
  auto saved = save_pairing(env_, key, sample());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message.rfind("couldn't create " + path_text(env_.config_dir) + ": ", 0), 0u)
      << saved.error().message;
  // Nothing is undone on failure, so the key stays stored.
  EXPECT_TRUE(keystore_get(env_.keystore, kDeviceKeySecret)->has_value());
}

}  // namespace
