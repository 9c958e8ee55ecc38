// The secrets file tests' fixture: a fresh folder and the file key store in it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "keystore/file_store.h"
#include "keystore/keystore.h"
#include "testing/temp_dir.h"
#include "text.h"

namespace fs = std::filesystem;

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "kiv" / "secrets.json";
    store_ = Keystore::file(path_);
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void put(std::string_view text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  // Runs a key-store call and returns what it printed on standard error.
  template <class F>
  static std::string stderr_of(F&& call) {
    ::testing::internal::CaptureStderr();
    call();
    return ::testing::internal::GetCapturedStderr();
  }
  std::string warning() const {
    return "warning: KIV_KEYSTORE=file: the device key is stored unencrypted in " + path_text(path_) + " (mode 0600)\n";
  }

  kivtest::TempDir temp_{"kiv-secrets"};
  const fs::path dir_ = temp_.path();
  fs::path path_;
  Keystore store_;
};
