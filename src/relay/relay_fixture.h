// A paired computer for relay tests: a temporary configuration directory with
// config.json, the file key store holding a device key, and a run context
// pointing at them.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "config/app_env.h"
#include "keystore/device_key.h"
#include "keystore/file_store.h"
#include "keystore/keystore.h"
#include "platform/os.h"
#include "proto/base64url.h"
#include "testing/temp_dir.h"

struct PairedComputer {
  kivtest::TempDir dir{"kiv-relay"};
  AppEnv env;

  explicit PairedComputer(const std::string& relay_url, bool with_config = true, bool with_key = true) {
    env.config_dir = dir.path() / "kiv";
    env.secrets_path = env.config_dir / "secrets.json";
    env.home_dir = dir.path();
    env.keystore = Keystore::file(env.secrets_path);
    env.env_snapshot["KIV_KEYSTORE"] = "file";
    std::filesystem::create_directories(env.config_dir);
    if (with_config) write_config(relay_url);
    if (with_key) store(kDeviceKeySecret, base64url_encode(seed()));
  }

  // The device key's seed; another `first` gives another device.
  static std::array<std::uint8_t, 32> seed(std::uint8_t first = 1) {
    std::array<std::uint8_t, 32> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i + first);
    return s;
  }

  void write_config(const std::string& relay_url, const std::string& app_url_line = "") {
    std::ofstream(env.config_dir / "config.json")
        << "{\n  \"relay_url\": \"" << relay_url << "\",\n  \"api_url\": \"https://api.example.test\",\n"
        << app_url_line << "  \"device_id\": \"dev-1\",\n  \"account_id\": \"acc-1\"\n}\n";
  }

  // The key store as `kiv unpair` leaves it (empty) or, when `paired_again`,
  // as a pairing made right after it leaves it (another device key alone).
  static std::map<std::string, std::string> after_unpairing(bool paired_again) {
    if (!paired_again) return {};
    return {{std::string(kDeviceKeySecret), base64url_encode(seed(101))}};
  }
  // Writes after_unpairing(paired_again) in one step, without the store's change lock.
  void leave_pairing(bool paired_again) {
    SecretMap secrets;
    for (const auto& [name, value] : after_unpairing(paired_again)) secrets.emplace(name, Secret(value));
    ASSERT_TRUE(file_store_save(env.secrets_path, secrets).has_value());
  }
  // Every stored secret's name and text.
  std::map<std::string, std::string> secrets() {
    auto loaded = file_store_load(env.secrets_path);
    EXPECT_TRUE(loaded.has_value());
    std::map<std::string, std::string> out;
    if (loaded) {
      for (const auto& [name, value] : *loaded) out.emplace(name, std::string(value.view()));
    }
    return out;
  }

  void store(std::string_view name, std::string_view value) {
    ASSERT_TRUE(keystore_set(env.keystore, name, value).has_value());
  }
  std::optional<std::string> stored(std::string_view name) {
    auto value = keystore_get(env.keystore, name);
    EXPECT_TRUE(value.has_value());
    if (!value || !*value) return std::nullopt;
    return std::string((*value)->view());
  }
};

// The line the command recorder shows for opening `page`: on Windows always
// the command interpreter's start, elsewhere the desktop opener of `os`.
inline std::string opener_line(OsKind os, const std::string& page) {
  if (kBuildOs == BuildOs::Windows) return "cmd /c start  " + page;
  return (os == OsKind::MacOs ? "open " : "xdg-open ") + page;
}
