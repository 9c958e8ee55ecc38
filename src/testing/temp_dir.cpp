#include "testing/temp_dir.h"

#include <random>
#include <stdexcept>
#include <string>

#include "platform/paths.h"
#include "text.h"

namespace fs = std::filesystem;

namespace kivtest {

TempDir::TempDir(std::string_view prefix) {
  // As mkdtemp does, in standard C++ so that every system's tests share it:
  // a random name, created only when nobody has it yet, then owner-only.
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string(prefix) + "-";
    for (int i = 0; i < 8; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    std::error_code ec;
    const fs::path candidate = base / path_from_utf8(name);
    if (fs::create_directory(candidate, ec)) {
      fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, ec);
      path_ = candidate;
      return;
    }
    if (ec) throw std::runtime_error("couldn't create a temporary folder in " + path_text(base) + ": " + ec.message());
  }
  throw std::runtime_error("couldn't find a free temporary folder name in " + path_text(base));
}

TempDir::~TempDir() {
  std::error_code ec;
  if (fs::remove_all(path_, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  // A test took its own rights away somewhere: give them back, then remove.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

std::error_code folder_not_empty_error() {
  const TempDir dir("kiv-not-empty");
  fs::create_directories(dir / "full" / "inside");
  std::error_code ec;
  fs::remove(dir / "full", ec);
  return ec;
}

}  // namespace kivtest
