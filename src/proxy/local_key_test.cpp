/*
 * Tests the fingerprint's byte layout, its SHA-256 digest and the executable's time text, then the
 * local key's creation and reuse through a file key store. The fingerprint_input cases call the
 * function directly with fixed URLs and device, so only the time text and the trust vary. The
 * fingerprint tests build a config with the proxy fixture and use release_trust. LocalKeyTest
 * points an AppEnv at a secrets.json in a fresh temporary directory, so every key test starts with
 * no stored key.
 */
#include "proxy/local_key.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "keystore/keystore.h"
#include "kiv_version.h"
#include "platform/os.h"
#include "platform/paths.h"
#include "proto/digest.h"
#include "proxy/proxy_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::string_literals;

TEST(FingerprintInputTest, PartsInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string_view> exe_time;
    ModelApiTrust trust;
    std::string input;
  };
  // The s suffix keeps the embedded \0 bytes in each expected std::string; without it the literal
  // would end at the first NUL.
  std::vector<Case> cases = {
      {"all parts",
       "1700000000123456789",
       {{"P1=", "P2="}, std::filesystem::path("/tmp/ca.pem")},
       KIV_VERSION "1700000000123456789\0https://api\0dev\0https://relay\x01P1=\x01P2=\x02/tmp/ca.pem"s},
      {"no executable time",
       std::nullopt,
       {{"P1="}, std::nullopt},
       KIV_VERSION "\0https://api\0dev\0https://relay\x01P1="s},
      {"no pins", std::nullopt, {}, KIV_VERSION "\0https://api\0dev\0https://relay"s},
  };
  // A test CA path that isn't Unicode: a byte that isn't UTF-8, or on Windows an unpaired surrogate.
  const std::filesystem::path faulty =
      kBuildOs == BuildOs::Windows ? std::filesystem::path(std::wstring{L'/', L't', L'/', wchar_t(0xD800), L'.'})
                                   : std::filesystem::path("/t/\xFF.");
  // The bad byte or unpaired surrogate comes out as EF BF BD, the UTF-8 replacement character, so
  // a path that isn't Unicode still yields an input instead of failing.
  cases.push_back({"test CA path that isn't Unicode",
                   std::nullopt,
                   {{}, faulty},
                   KIV_VERSION "\0https://api\0dev\0https://relay\x02/t/\xEF\xBF\xBD."s});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fingerprint_input(c.exe_time, "https://api", "dev", "https://relay", c.trust), c.input);
  }
}

TEST(FingerprintTest, StableAndDependsOnTheSettings) {
  const ModelApiTrust trust = release_trust();
  Config config = test_config("https://api.example.com");
  const std::string first = proxy_fingerprint(config, trust);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A second call with the same config and trust must give the same digest, so the executable's
  // time text is read the same way each time.
  EXPECT_EQ(proxy_fingerprint(config, trust), first);
  config.relay_url = "https://relay.other.example.com";
  EXPECT_NE(proxy_fingerprint(config, trust), first);
  // The config is rebuilt so that the pin list is the only difference from the first digest;
  // pop_back needs release_trust to hold at least one pin.
  config = test_config("https://api.example.com");
  ModelApiTrust other = trust;
  other.pins.pop_back();
  EXPECT_NE(proxy_fingerprint(config, other), first);
}

// The fingerprint's own digest call agrees with the EVP digest of the same input.
TEST(FingerprintTest, IsTheSha256OfItsInput) {
  const ModelApiTrust trust = release_trust();
  const Config config = test_config("https://api.example.com");
  // The real executable path and its time text are the inputs proxy_fingerprint reads for itself,
  // so the two digests match only if it uses this exact input.
  const auto exe = executable_path();
  ASSERT_TRUE(exe);
  const auto exe_time = modification_time_text(*exe);
  ASSERT_TRUE(exe_time);
  const std::string input = fingerprint_input(*exe_time, config.api_url, config.device_id, config.relay_url, trust);
  EXPECT_EQ(proxy_fingerprint(config, trust), hex_lower(sha256(input)));
}

TEST(FingerprintTest, RewritingAFileChangesItsTimeText) {
  const kivtest::TempDir dir;
  const std::filesystem::path file = dir / "kiv";
  std::ofstream(file) << "same bytes";
  const auto before = modification_time_text(file);
  ASSERT_TRUE(before);
  // The 20 ms pause lets the modification time move on even on a coarse file-system clock; the
  // bytes are identical, so only the time text can differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(file) << "same bytes";
  const auto after = modification_time_text(file);
  ASSERT_TRUE(after);
  EXPECT_NE(*before, *after);
  // A file that doesn't exist gives none, not an error.
  EXPECT_FALSE(modification_time_text(dir / "missing"));
}

// config_dir and the secrets file both sit in the test's own temporary directory, and
// Keystore::file keeps the secrets in that JSON file.
class LocalKeyTest : public ::testing::Test {
 protected:
  LocalKeyTest() {
    env_.config_dir = dir_.path();
    env_.secrets_path = dir_ / "secrets.json";
    env_.keystore = Keystore::file(env_.secrets_path);
  }
  kivtest::TempDir dir_;
  AppEnv env_;
};

TEST_F(LocalKeyTest, CreatedOnceThenReadBack) {
  const auto first = local_proxy_key(env_);
  ASSERT_TRUE(first) << first.error().text();
  // 53 is the 10-character "kiv-local-" prefix plus 43 base64url characters for 32 bytes without
  // padding.
  EXPECT_EQ(first->size(), 53u);
  EXPECT_TRUE(first->view().starts_with("kiv-local-"));
  EXPECT_EQ(
      first->view().substr(10).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string_view::npos);
  // The new key must be in the store under kLocalProxyKeySecret, and the second call must return
  // that key instead of making another.
  const auto stored = keystore_get(env_.keystore, kLocalProxyKeySecret);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->view(), first->view());
  const auto second = local_proxy_key(env_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->view(), first->view());
}

TEST_F(LocalKeyTest, StoredValueOfAnyFormIsUsedAsItIs) {
  // Leading and trailing blanks are kept, so the stored value is neither trimmed nor checked for
  // the kiv-local- form.
  ASSERT_TRUE(keystore_set(env_.keystore, kLocalProxyKeySecret, " not a kiv key "));
  const auto key = local_proxy_key(env_);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->view(), " not a kiv key ");
}

TEST_F(LocalKeyTest, UnreadableKeyStoreIsTheError) {
  // "[1, 2]" is valid JSON but not an object, so the store can't be read. The call must fail as
  // KeychainFailed and leave the file as it was.
  std::ofstream(env_.secrets_path) << "[1, 2]";
  const auto key = local_proxy_key(env_);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind, ErrorKind::KeychainFailed);
  // Nothing was stored over the unreadable file.
  std::ifstream in(env_.secrets_path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "[1, 2]");
}

}  // namespace
