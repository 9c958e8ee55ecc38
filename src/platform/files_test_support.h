// The file tests' fixture: a fresh folder and small helpers to put, read and list files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_dir.h"

class FilesTest : public ::testing::Test {
 protected:
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
  // Names in a folder other than the given ones: left-over temporary files show here.
  static std::vector<std::string> others_in(const std::filesystem::path& folder,
                                            std::initializer_list<std::string> known) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (std::find(known.begin(), known.end(), name) == known.end()) found.push_back(name);
    }
    return found;
  }

  kivtest::TempDir temp_{"kiv-files"};
  const std::filesystem::path dir_ = temp_.path();
};
