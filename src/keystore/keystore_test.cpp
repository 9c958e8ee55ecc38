// The key-store behaviour both back ends share. The OS rows run only inside
// with_keyring.sh (a private D-Bus session with a throwaway gnome-keyring),
// never against the user's own keyring.
#include "keystore/keystore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "keystore/file_store.h"
#include "testing/temp_dir.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

// Only the exact value "1" counts; an unset variable or any other text leaves the OS rows skipped.
bool in_test_keyring() {
  const char* flag = std::getenv("KIV_TEST_KEYRING");
  return flag != nullptr && std::string_view(flag) == "1";
}

enum class Op { Set, Get, Delete };

struct Step {
  Op op;
  std::string_view name;
  std::optional<std::string_view> value;  // Set: what to store; Get: what must come back (none: absent)
};

struct Scenario {
  const char* title;
  std::vector<Step> steps;
};

const std::string_view kAllNames[] = {kDeviceKeySecret, kDayCredentialSecret, kNextDayCredentialSecret,
                                      kLocalProxyKeySecret};

// Each test runs once per back end, so both sides must give the same outcome for the same steps.
class KeystoreTest : public ::testing::TestWithParam<Keystore::Kind> {
 protected:
  // Outside the test keyring the Keychain rows skip. Deleting every name first keeps secrets left
  // in a reused keyring out of the test, and it also checks that deleting absent names succeeds.
  void SetUp() override {
    if (GetParam() == Keystore::Kind::Keychain) {
      if (!in_test_keyring()) GTEST_SKIP() << "OS key store rows run inside with_keyring.sh";
      store_ = Keystore::keychain();
    } else {
      store_ = Keystore::file(temp_ / "kiv" / "secrets.json");
    }
    for (std::string_view name : kAllNames) ASSERT_TRUE(keystore_delete(store_, name).has_value());
  }
  // The ASSERTs here return only from run, so the caller wraps each call in
  // ASSERT_NO_FATAL_FAILURE to stop the scenario at its first failed step.
  void run(const Step& step) {
    switch (step.op) {
      case Op::Set: {
        auto r = keystore_set(store_, step.name, *step.value);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        break;
      }
      case Op::Get: {
        auto r = keystore_get(store_, step.name);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        // Presence is checked before the value, so a missing secret is never dereferenced.
        ASSERT_EQ(r->has_value(), step.value.has_value()) << step.name;
        if (step.value) {
          EXPECT_EQ((*r)->view(), *step.value) << step.name;
        }
        break;
      }
      case Op::Delete: {
        auto r = keystore_delete(store_, step.name);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        break;
      }
    }
  }

  Keystore store_;
  kivtest::TempDir temp_{"kiv-keystore"};
};

TEST_P(KeystoreTest, OperationsBehaveTheSameOnBothSides) {
  // The 397 characters stand for a credential token, a value far longer than the short ones in the
  // other scenarios.
  const std::string token(397, 'k');  // as long as a credential token
  const Scenario scenarios[] = {
      {"never stored: get gives none, delete succeeds",
       {{Op::Get, kDeviceKeySecret, {}}, {Op::Delete, kDeviceKeySecret, {}}, {Op::Get, kDeviceKeySecret, {}}}},
      {"set then get, set again replaces",
       {{Op::Set, kDeviceKeySecret, "seed-one"},
        {Op::Get, kDeviceKeySecret, "seed-one"},
        {Op::Set, kDeviceKeySecret, "seed-two"},
        {Op::Get, kDeviceKeySecret, "seed-two"}}},
      {"names are independent",
       {{Op::Set, kDayCredentialSecret, "today"},
        {Op::Set, kNextDayCredentialSecret, "tomorrow"},
        {Op::Delete, kDayCredentialSecret, {}},
        {Op::Get, kDayCredentialSecret, {}},
        {Op::Get, kNextDayCredentialSecret, "tomorrow"}}},
      {"delete removes, a later set stores again",
       {{Op::Set, kLocalProxyKeySecret, "kiv-local-a"},
        {Op::Delete, kLocalProxyKeySecret, {}},
        {Op::Get, kLocalProxyKeySecret, {}},
        {Op::Set, kLocalProxyKeySecret, "kiv-local-b"},
        {Op::Get, kLocalProxyKeySecret, "kiv-local-b"}}},
      {"text that JSON must escape, non-ASCII and a long value survive",
       {{Op::Set, kDeviceKeySecret, "q\"b\\s/\n\t\x01 \xC3\xA9\xE2\x82\xAC"},
        {Op::Set, kDayCredentialSecret, token},
        {Op::Get, kDeviceKeySecret, "q\"b\\s/\n\t\x01 \xC3\xA9\xE2\x82\xAC"},
        {Op::Get, kDayCredentialSecret, token}}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.title);
    // Clearing all names before each scenario keeps one scenario's secrets out of the next.
    for (std::string_view name : kAllNames) ASSERT_TRUE(keystore_delete(store_, name).has_value());
    for (const Step& step : scenario.steps) ASSERT_NO_FATAL_FAILURE(run(step));
  }
}

// The extension after the last full stop (unless that is the name's first
// character) becomes "json.tmp"; a name without one gets ".json.tmp" added.
TEST(JsonTempPath, ReplacesTheExtension) {
  struct Row {
    fs::path path;
    fs::path temp;
  };
  const Row rows[] = {
      {fs::path("kiv") / "secrets.json", fs::path("kiv") / "secrets.json.tmp"},
      {"update.json", "update.json.tmp"},
      {"secrets", "secrets.json.tmp"},
      {".secrets", ".secrets.json.tmp"},
      {"a.b.c", "a.b.json.tmp"},
      {"name.", "name.json.tmp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(path_text(row.path));
    EXPECT_EQ(json_temp_path(row.path), row.temp);
  }
}

// The name generator gives the suffixes File and Keychain, so skipped Keychain rows show up as
// such in the report.
INSTANTIATE_TEST_SUITE_P(BothSides, KeystoreTest, ::testing::Values(Keystore::Kind::File, Keystore::Kind::Keychain),
                         [](const auto& info) {
                           return info.param == Keystore::Kind::File ? std::string("File") : std::string("Keychain");
                         });

}  // namespace
