// config.json, the pairing record: which device and account this computer
// is, and which relay, model API and web app it uses. Its absence means "not
// paired". Only pairing writes it (in one step, no lock); readers take what one
// read gives. Functions are safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/addresses.h"
#include "error.h"

struct AppEnv;
class DeviceKey;

// Test settings of a staging build.
struct TestMode {
  std::filesystem::path ca;           // a certificate authority file to trust
  std::vector<std::string> api_pins;  // SHA-256 key pins of a staging model API
  bool operator==(const TestMode&) const = default;
};

struct Config {
  std::string relay_url;
  std::string api_url;
  std::optional<std::string> app_url;
  std::string device_id;
  std::string account_id;
  std::optional<TestMode> test;
  bool operator==(const Config&) const = default;
};

// Whether this is a release build, which refuses a test-mode config.json.
bool release_build();

// The config at `path`, or none when the file does not exist. Errors:
// "couldn't read {path}: ..." and "{path} is not valid ({error}); run `kiv
// unpair` and pair again". Does not look at the test section.
Result<std::optional<Config>> read_config_file(const std::filesystem::path& path);

// config.json in `config_dir`; none means not paired. A release build
// refuses a config with a test section (test_mode_error).
Result<std::optional<Config>> load_config(const std::filesystem::path& config_dir);

// The Misconfigured error for a test-mode config.json at `path`.
AppError test_mode_error(const std::filesystem::path& path);

// The file's text: two-space pretty JSON in field order, absent optional
// keys left out, one final line feed.
std::string config_file_text(const Config& config);

// Stores the device key, drops credentials of an earlier pairing, and writes
// config.json. Nothing is undone when a later step fails.
Result<void> save_pairing(const AppEnv& env, const DeviceKey& key, const Config& config);
