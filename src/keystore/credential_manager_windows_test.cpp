// The key store's front on the Windows Credential Manager. These run only
// with KIV_TEST_KEYRING=1 (the test run's own wine prefix), never against a
// user's own credentials.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "keystore/keystore.h"
#include "platform/credential_store.h"

namespace {

bool in_test_store() {
  const char* flag = std::getenv("KIV_TEST_KEYRING");
  return flag != nullptr && std::string_view(flag) == "1";
}

class CredentialManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_test_store()) GTEST_SKIP() << "runs only with KIV_TEST_KEYRING=1, in a throwaway store";
    ASSERT_TRUE(keystore_delete(store_, kDeviceKeySecret).has_value());
  }
  void TearDown() override { (void)keystore_delete(store_, kDeviceKeySecret); }
  Keystore store_ = Keystore::keychain();
};

// Each secret is the generic credential "{name}.velmora", so another program
// (or a later kiv) finds it under that target.
TEST_F(CredentialManagerTest, ASecretIsTheGenericCredentialNamedAfterItAndTheService) {
  ASSERT_TRUE(keystore_set(store_, kDeviceKeySecret, "seed \xC3\xA9").has_value());
  auto direct = read_generic_credential("device-key.velmora");
  ASSERT_TRUE(direct.has_value());
  ASSERT_TRUE(direct->has_value());
  EXPECT_EQ((*direct)->view(), "seed \xC3\xA9");

  ASSERT_TRUE(keystore_delete(store_, kDeviceKeySecret).has_value());
  direct = read_generic_credential("device-key.velmora");
  ASSERT_TRUE(direct.has_value());
  EXPECT_FALSE(direct->has_value());
  // "No entry": get gives none and delete succeeds.
  auto got = keystore_get(store_, kDeviceKeySecret);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(keystore_delete(store_, kDeviceKeySecret).has_value());
}

// The store holds at most 2,560 bytes of UTF-16: 1,280 characters fit, one
// more is the store's error (KeychainFailed), and the old value stays.
TEST_F(CredentialManagerTest, ASecretBeyondTheStoresLimitFailsAndKeepsTheOldValue) {
  const std::string fits(1280, 'k');
  ASSERT_TRUE(keystore_set(store_, kDeviceKeySecret, fits).has_value());
  auto too_long = keystore_set(store_, kDeviceKeySecret, std::string(1281, 'k'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, ErrorKind::KeychainFailed);
  auto got = keystore_get(store_, kDeviceKeySecret);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->view(), fits);
}

}  // namespace
