// A fresh folder under the system's temporary folder for one test, removed
// with everything in it when dropped, even parts a test made unreadable.
#pragma once

#include <filesystem>
#include <string_view>

namespace kivtest {

class TempDir {
 public:
  // The folder's name starts with `prefix` and is unique across processes.
  explicit TempDir(std::string_view prefix = "kiv-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kivtest
