#include "keystore/device_key.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "proto/base64url.h"
#include "proto/utf8.h"

namespace {

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(DeviceName, PrefixedTrimmedAndCutToSixtyFourCharacters) {
  const std::string letters60 = repeat("a", 60);
  const std::string cyrillic60 = repeat("\xD0\x96", 60);  // Ж, two bytes each
  struct Case {
    const char* title;
    std::optional<std::string> host;
    std::string expected;
  };
  const Case cases[] = {
      {"eight characters", "laptop-1", "kiv on laptop-1"},
      {"white space around", " \t laptop-1\n", "kiv on laptop-1"},
      {"only spaces", "   ", "kiv on this computer"},
      {"empty", "", "kiv on this computer"},
      {"no host name", std::nullopt, "kiv on this computer"},
      {"sixty letters", letters60, "kiv on " + repeat("a", 57)},
      {"sixty two-byte letters", cyrillic60, "kiv on " + repeat("\xD0\x96", 57)},
      {"bytes that are not UTF-8", "box\xff", "kiv on box\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::string name = device_name_for_host(c.host ? std::optional<std::string_view>(*c.host) : std::nullopt);
    EXPECT_EQ(name, c.expected);
    EXPECT_LE(utf8_length(name), 64u);
  }
  EXPECT_EQ(device_name_for_host(cyrillic60).size(), 121u);
}

TEST(DeviceName, DefaultUsesTheHostName) {
  auto host = host_name();
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(default_device_name(), device_name_for_host(*host));
}

TEST(DeviceKey, StoredFormRebuildsTheSameKey) {
  DeviceKey key = new_device_key();
  Secret stored = key.stored_text();
  EXPECT_EQ(stored.size(), 43u);
  auto seed = base64url_decode(stored.view());
  ASSERT_TRUE(seed.has_value());
  ASSERT_EQ(seed->size(), 32u);
  auto rebuilt = DeviceKey::from_seed(*seed);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(rebuilt->public_key(), key.public_key());
  EXPECT_EQ(key.public_key_text().size(), 43u);
  EXPECT_EQ(base64url_decode(key.public_key_text()), Bytes(key.public_key().begin(), key.public_key().end()));

  EXPECT_NE(new_device_key().public_key(), key.public_key());
  EXPECT_FALSE(DeviceKey::from_seed(Bytes(31, 1)).has_value());
}

// RFC 8032, section 7.1, test 1: the seed gives the published public key.
TEST(DeviceKey, PublicKeyFollowsRfc8032) {
  auto seed = base64url_decode("nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A");
  ASSERT_TRUE(seed.has_value());
  auto key = DeviceKey::from_seed(*seed);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->public_key_text(), "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
}

}  // namespace
