// The config.json tests' fixture: a fresh folder with the file key store, and
// the sample pairing record.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "config/app_env.h"
#include "config/config.h"
#include "keystore/device_key.h"
#include "keystore/keystore.h"
#include "testing/temp_dir.h"
#include "text.h"

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  // Every path lives under the per-test temporary folder, with the config folder two levels below
  // it; the POSIX tests remove and re-create those levels.
  void SetUp() override {
    env_.config_dir = dir_ / "config" / "kiv";
    env_.secrets_path = dir_ / "secrets.json";
    env_.keystore = Keystore::file(env_.secrets_path);
    path_ = env_.config_dir / "config.json";
  }

  // Makes the folders first, since tests write the file before anything else creates them. Binary
  // mode keeps the bytes unchanged.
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
    return path_text(path_) + " is not valid (" + std::string(reason) + "); run `kiv unpair` and pair again";
  }

  // Declared before dir_, so it is built first; dir_ is initialised from it in member order.
  kivtest::TempDir temp_{"kiv-config"};
  const fs::path dir_ = temp_.path();
  fs::path path_;
  AppEnv env_;
};

inline Config sample() {
  Config c;
  c.relay_url = "https://relay.example";
  c.api_url = "https://api.example";
  c.app_url = "https://app.example";
  c.device_id = "dev-1";
  c.account_id = "acc-1";
  return c;
}
