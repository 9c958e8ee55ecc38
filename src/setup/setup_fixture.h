// Test fixture for setup: a temporary home folder, a run context that points
// into it with a fixed clock, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "config/app_env.h"
#include "setup/setup.h"
#include "testing/temp_dir.h"
#include "text.h"

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_ / "home";
    std::filesystem::create_directories(home_);
    env_.home_dir = home_;
    env_.config_dir = home_ / ".config" / "kiv";
    env_.exe_path = "/opt/kiv/bin/kiv";
    env_.fixed_now = 1700000000;
  }
  // The Chat plan at the default port, unless a test says otherwise.
  SetupContext context(std::optional<CredentialPlan> plan = CredentialPlan::Chat) const {
    return make_setup_context("http://127.0.0.1:47821", env_.exe_path, plan);
  }

  static void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  static std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The names in a folder, sorted.
  static std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(path_text(it->path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string apply(Harness h, std::optional<CredentialPlan> plan = CredentialPlan::Chat) {
    auto text = setup_harness(env_, h, context(plan), true);
    EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().text());
    return text ? *text : std::string();
  }

  kivtest::TempDir temp_{"kiv-setup"};
  const std::filesystem::path root_ = temp_.path();
  std::filesystem::path home_;
  AppEnv env_;
};
