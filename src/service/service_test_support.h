// Test helpers for the login service: a folder of stand-in programs put first
// on this process's PATH (so run_command finds them), and small file helpers.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class StandInPrograms {
 public:
  StandInPrograms() {
    std::filesystem::create_directories(bin());
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin().string() + ":" + old_path_).c_str(), 1);
  }
  ~StandInPrograms() { ::setenv("PATH", old_path_.c_str(), 1); }
  StandInPrograms(const StandInPrograms&) = delete;
  StandInPrograms& operator=(const StandInPrograms&) = delete;

  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::filesystem::path folder() const { return dir_.path(); }

  // A shell script named `name` in the folder.
  void add(const std::string& name, const std::string& body) {
    const auto file = bin() / name;
    std::ofstream(file) << "#!/bin/sh\n" << body;
    ::chmod(file.c_str(), 0755);
  }

 private:
  kivtest::TempDir dir_;
  std::string old_path_;
};
