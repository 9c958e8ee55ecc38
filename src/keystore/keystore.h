// Where the program's named secrets live: the OS credential store (the
// Secret Service on Linux) or the plain secrets file chosen by KIV_KEYSTORE=file.
#pragma once

#include <cstdint>
#include <filesystem>

struct Keystore {
  enum class Kind : std::uint8_t { Keychain, File };
  Kind kind = Kind::Keychain;
  std::filesystem::path file_path;  // File only: the secrets file

  static Keystore keychain() { return {Kind::Keychain, {}}; }
  static Keystore file(std::filesystem::path path) { return {Kind::File, std::move(path)}; }
  bool operator==(const Keystore&) const = default;
};
