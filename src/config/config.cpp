/*
 * Reads, checks and writes config.json. Reading goes through the JSON schemas below, which map
 * each key to a Config or TestMode member and read a path from a string. Writing builds the text
 * by hand in a fixed key order, which keeps the layout exact and leaves out absent optional keys.
 * load_config adds the release-build refusal of a test section on top of read_config_file, which
 * leaves that section alone. save_pairing stores the device key and clears older day credentials
 * in the key store before it writes the file through a temporary one.
 */
#include "config/config.h"

#include <system_error>

#include "config/app_env.h"
#include "keystore/device_key.h"
#include "keystore/keystore.h"
#include "kiv_version.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "proto/json.h"
#include "text.h"

namespace fs = std::filesystem;

// A path is read from a JSON string.
template <>
struct proto::json::ValueReader<fs::path> {
  // The path is set only when the string read succeeds. A failed step leaves the path as it was
  // and is handed back to the deserializer.
  static Step read(Deserializer& de, fs::path& out) {
    std::string text;
    Step step = de.read_string(text);
    if (step) out = path_from_utf8(text);
    return step;
  }
};

static const proto::json::Schema<TestMode>& json_schema(proto::json::Tag<TestMode>) {
  using proto::json::field;
  // This is a function-local static, built once on the first call. Its key names must match the
  // keys config_file_text writes, or written files would not read back.
  static const proto::json::Schema<TestMode> schema{
      "TestMode", {field("ca", &TestMode::ca), field("api_pins", &TestMode::api_pins)}};
  return schema;
}

static const proto::json::Schema<Config>& json_schema(proto::json::Tag<Config>) {
  using proto::json::field;
  static const proto::json::Schema<Config> schema{
      "Config",
      {field("relay_url", &Config::relay_url), field("api_url", &Config::api_url), field("app_url", &Config::app_url),
       field("device_id", &Config::device_id), field("account_id", &Config::account_id), field("test", &Config::test)}};
  return schema;
}

namespace {

// Writes the indent, the quoted key, ": " and the quoted value, with no comma or line feed;
// callers put the separators between members.
void add_member(std::string& out, std::string_view indent, std::string_view key, std::string_view value) {
  out += indent;
  proto::json::append_json_string(out, key);
  out += ": ";
  proto::json::append_json_string(out, value);
}

// Starts with the comma that ends the account_id member, since it is only called after that
// member. An empty pin list gives "[]" on the same line. Otherwise each pin goes on its own line
// at six spaces, with a comma before every pin but the first.
void add_test_section(std::string& out, const TestMode& test) {
  out += ",\n  \"test\": {\n";
  add_member(out, "    ", "ca", path_text(test.ca));
  out += ",\n    \"api_pins\": ";
  if (test.api_pins.empty()) {
    out += "[]";
  } else {
    out += "[";
    for (std::size_t i = 0; i < test.api_pins.size(); ++i) {
      out += i == 0 ? "\n      " : ",\n      ";
      proto::json::append_json_string(out, test.api_pins[i]);
    }
    out += "\n    ]";
  }
  out += "\n  }";
}

}  // namespace

bool release_build() { return KIV_RELEASE_BUILD != 0; }

std::string config_file_text(const Config& config) {
  std::string out = "{\n";
  add_member(out, "  ", "relay_url", config.relay_url);
  out += ",\n";
  add_member(out, "  ", "api_url", config.api_url);
  if (config.app_url) {
    out += ",\n";
    add_member(out, "  ", "app_url", *config.app_url);
  }
  out += ",\n";
  add_member(out, "  ", "device_id", config.device_id);
  out += ",\n";
  add_member(out, "  ", "account_id", config.account_id);
  if (config.test) add_test_section(out, *config.test);
  out += "\n}\n";
  return out;
}

Result<std::optional<Config>> read_config_file(const fs::path& path) {
  auto text = KIV_TRY(read_text_file_if_exists(path));
  // A missing file is not an error: it gives the empty optional, which callers read as not paired.
  if (!text) return std::optional<Config>();
  auto parsed = proto::json::read_json<Config>(*text);
  if (!parsed) {
    return AppError::failed(path_text(path) + " is not valid (" + parsed.error().text +
                            "); run `kiv unpair` and pair again");
  }
  return std::optional<Config>(std::move(*parsed));
}

AppError test_mode_error(const fs::path& path) {
  return AppError::misconfigured(
      path_text(path) +
      " was made in test mode by a staging build of kiv. This kiv is a release build, which trusts only the "
      "public certificate authorities and the model API pins built into it. Run `kiv unpair`, then pair again "
      "from Account > Set up a coding tool in the Velmora web app");
}

Result<std::optional<Config>> load_config(const fs::path& config_dir) {
  fs::path path = config_dir / "config.json";
  auto config = KIV_TRY(read_config_file(path));
  if (config && config->test && release_build()) return test_mode_error(path);
  return config;
}

Result<void> save_pairing(const AppEnv& env, const DeviceKey& key, const Config& config) {
  const fs::path path = env.config_dir / "config.json";
  // A config.json the user made read-only is refused before anything is stored.
  if (std::error_code denied = write_access_error(path)) return io_error("write", path, denied);
  Secret seed_text = key.stored_text();  // wiped when it goes, on every path
  KIV_TRY(keystore_set(env.keystore, kDeviceKeySecret, seed_text.view()));
  KIV_TRY(keystore_delete(env.keystore, kDayCredentialSecret));
  KIV_TRY(keystore_delete(env.keystore, kNextDayCredentialSecret));
  if (std::error_code ec = create_private_directories(env.config_dir)) return io_error("create", env.config_dir, ec);
  // Through a temporary file: a full disk or a kill after the device was
  // registered must not leave a cut config.json behind.
  return write_file_atomically(path, config_file_text(config));
}
