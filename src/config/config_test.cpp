#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <csignal>
#include <fstream>
#include <sstream>

#include "config/app_env.h"
#include "keystore/device_key.h"
#include "keystore/keystore.h"
#include "proto/base64url.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.config_dir = dir_ / "config" / "kiv";
    env_.secrets_path = dir_ / "secrets.json";
    env_.keystore = Keystore::file(env_.secrets_path);
    path_ = env_.config_dir / "config.json";
  }

  void put(std::string_view text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string not_valid(std::string_view reason) const {
    return path_.string() + " is not valid (" + std::string(reason) + "); run `kiv unpair` and pair again";
  }

  kivtest::TempDir temp_{"kiv-config"};
  const fs::path dir_ = temp_.path();
  fs::path path_;
  AppEnv env_;
};

Config sample() {
  Config c;
  c.relay_url = "https://relay.example";
  c.api_url = "https://api.example";
  c.app_url = "https://app.example";
  c.device_id = "dev-1";
  c.account_id = "acc-1";
  return c;
}

// The shared reading outcomes for config.json, with the reader's exact texts.
TEST_F(ConfigTest, SharedConfigVectors) {
  std::ifstream in(KIV_SOURCE_DIR "/tests/vectors/json_records.json", std::ios::binary);
  ASSERT_TRUE(in) << "missing vectors";
  std::stringstream text;
  text << in.rdbuf();
  auto doc = boost::json::parse(text.str());
  int seen = 0;
  for (const auto& item : doc.at("cases").as_array()) {
    const auto& c = item.as_object();
    if (c.at("record").as_string() != "Config") continue;
    ++seen;
    std::string input(c.at("input").as_string());
    SCOPED_TRACE(input);
    put(input);
    auto read = read_config_file(path_);
    ASSERT_EQ(read.has_value(), c.at("ok").as_bool()) << (read ? "" : read.error().message);
    if (read) {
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

  put("{\"relay_url\":\"\xC0\xAF\"}");
  auto not_utf8 = read_config_file(path_);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().message.rfind("couldn't read " + path_.string() + ": ", 0), 0u);

  fs::remove(path_);
  fs::create_directories(path_);
  auto folder = read_config_file(path_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message.rfind("couldn't read " + path_.string() + ": ", 0), 0u);
}

TEST_F(ConfigTest, TestModeIsRefusedOnlyByReleaseBuilds) {
  put(R"({"relay_url":"r","api_url":"a","device_id":"d","account_id":"x","test":{"ca":"c","api_pins":[]}})");
  auto loaded = load_config(env_.config_dir);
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
            path_.string() +
                " was made in test mode by a staging build of kiv. This kiv is a release build, which trusts only "
                "the public certificate authorities and the model API pins built into it. Run `kiv unpair`, then "
                "pair again from Account > Set up a coding tool in the Velmora web app");
}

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
  ASSERT_TRUE(keystore_set(env_.keystore, kLocalProxyKeySecret, "kiv-local-k").has_value());
  DeviceKey key = new_device_key();

  ASSERT_TRUE(save_pairing(env_, key, sample()).has_value());

  auto stored = keystore_get(env_.keystore, kDeviceKeySecret);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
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
  std::ofstream(env_.config_dir) << "a file where the folder should be";
  DeviceKey key = new_device_key();
  auto saved = save_pairing(env_, key, sample());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message.rfind("couldn't create " + env_.config_dir.string() + ": ", 0), 0u)
      << saved.error().message;
  EXPECT_TRUE(keystore_get(env_.keystore, kDeviceKeySecret)->has_value());
}

// The folder that holds config.json (which names the relay and API
// addresses) is this user's alone, whatever the umask.
TEST_F(ConfigTest, SavePairingMakesThePrivateFolderUnderAnOpenUmask) {
  const mode_t old_mask = ::umask(0);
  auto saved = save_pairing(env_, new_device_key(), sample());
  ::umask(old_mask);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  struct stat info {};
  ASSERT_EQ(::stat(env_.config_dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// A write cut short after the device was registered (a full disk, here a
// file size limit) leaves the old config.json whole, never a cut one.
TEST_F(ConfigTest, ASaveFailingHalfWayLeavesTheOldFileWhole) {
  Config old = sample();
  old.device_id = "dev-old";
  put(config_file_text(old));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    // Room for secrets.json with the device key, not for the new config.json.
    rlimit limit{120, 120};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto saved = save_pairing(env_, new_device_key(), sample());
    ::_exit(!saved && saved.error().message.starts_with("couldn't write " + path_.string() + ": ") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write of config.json should have failed";
  EXPECT_EQ(slurp(path_), config_file_text(old));
  for (const auto& entry : fs::directory_iterator(env_.config_dir)) {
    EXPECT_EQ(entry.path().filename(), "config.json") << "left behind";
  }
}

// A config.json the user can't write stays as it is, and pairing stores
// nothing: the write is refused as an in-place write would be. The user is
// this one with the file read-only (root included) and, under root, nobody.
TEST_F(ConfigTest, AConfigFileTheUserCantWriteStaysAsItIs) {
  Config old = sample();
  old.device_id = "dev-old";
  struct Who {
    const char* name;
    fs::perms mode;
    bool as_nobody;
  } whos[] = {{"a read-only file", static_cast<fs::perms>(0444), false},
              {"another user's file", static_cast<fs::perms>(0644), true}};
  for (const Who& who : whos) {
    SCOPED_TRACE(who.name);
    if (who.as_nobody && !kivtest::running_as_root()) continue;
    fs::remove_all(dir_ / "config");
    fs::remove(env_.secrets_path);
    put(config_file_text(old));
    fs::permissions(path_, who.mode);
    for (const fs::path& folder : {dir_, dir_ / "config", env_.config_dir}) {
      fs::permissions(folder, static_cast<fs::perms>(0777));
    }
    auto refused = [&] {
      auto saved = save_pairing(env_, new_device_key(), sample());
      return !saved && saved.error().message == "couldn't write " + path_.string() + ": Permission denied";
    };
    EXPECT_TRUE(who.as_nobody ? kivtest::in_child_as_nobody(refused) : refused());
    EXPECT_EQ(slurp(path_), config_file_text(old));
    EXPECT_FALSE(fs::exists(env_.secrets_path)) << "the device key was stored";
  }
}

}  // namespace
