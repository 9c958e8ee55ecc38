// A fresh folder under the system's temporary folder for one test, removed
// with everything in it when dropped, even parts a test made unreadable.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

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

// What std::filesystem::remove of a folder that still holds something fails
// with here ("Directory not empty" on Linux; Windows and wine say it their way).
std::error_code folder_not_empty_error();

}  // namespace kivtest
