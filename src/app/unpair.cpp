#include "app/unpair.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "keystore/keystore.h"
#include "platform/files.h"
#include "proxy/proxy_control.h"
#include "relay/issuance.h"
#include "relay/relay_api.h"
#include "relay/relay_client.h"
#include "service/service.h"

namespace {

constexpr std::chrono::nanoseconds kRemovalLimit = std::chrono::seconds(15);

constexpr std::string_view kSecrets[] = {kDeviceKeySecret, kDayCredentialSecret, kNextDayCredentialSecret,
                                         kLocalProxyKeySecret};
constexpr const char* kFiles[] = {"config.json", "token.lock", "test-ca.pem", "web-app-opened"};

// What config.json holds for unpairing: nothing, a usable pairing record, or
// a file that is there but doesn't parse (which carries no relay details).
struct StoredConfig {
  bool present = false;
  std::optional<Config> config;
};

Result<StoredConfig> read_stored_config(const AppEnv& env) {
  const std::filesystem::path path = env.config_dir / "config.json";
  auto config = read_config_file(path);
  if (config) return StoredConfig{config->has_value(), std::move(*config)};
  // Its own error sends the user here, so only a file that can't be read at
  // all ends the command; one that reads but doesn't parse is cleared up.
  auto bytes = KIV_TRY(read_file_if_exists(path));
  return StoredConfig{bytes.has_value(), std::nullopt};
}

std::string relay_removal_line(const AppEnv& env, const Config& config, const DeviceKey& key) {
  auto removed = [&]() -> Result<bool> {
    RelayClient client = KIV_TRY(relay_client(config.relay_url, std::min(env.relay_timeout, kRemovalLimit)));
    return relay_remove_self(client, key, config.device_id);
  }();
  if (!removed) {
    return "Couldn't remove the device on the relay (" + removed.error().text() +
           "). Remove it under Devices in the web app.";
  }
  return *removed ? "Removed this device from your account." : "The relay had already removed this device.";
}

Result<void> clean_up(const AppEnv& env, std::vector<std::string>& lines) {
  if (service_installed(env)) {
    if (auto service_lines = service_uninstall(env)) {
      lines.insert(lines.end(), service_lines->begin(), service_lines->end());
    } else {
      lines.push_back("Couldn't remove the login service (" + service_lines.error().text() +
                      "). Run `kiv service uninstall`.");
    }
  }
  if (auto local_key = keystore_get(env.keystore, kLocalProxyKeySecret); local_key && *local_key) {
    stop_proxy(env, **local_key);
  }
  for (std::string_view name : kSecrets) KIV_TRY(keystore_delete(env.keystore, name));
  for (const char* name : kFiles) {
    const std::filesystem::path path = env.config_dir / name;
    std::error_code error;
    if (!std::filesystem::remove(path, error) && error) return io_error("remove", path, error);
  }
  lines.push_back("Deleted the device key, the cached credential and the config from this machine.");
  return {};
}

}  // namespace

Result<void> run_unpair(const AppEnv& env) {
  std::vector<std::string> lines;
  StoredConfig stored = KIV_TRY(read_stored_config(env));
  std::optional<DeviceKey> key;
  if (auto loaded = load_device_key(env)) {
    key.emplace(std::move(*loaded));
  } else if (loaded.error().kind == ErrorKind::KeychainUnavailable) {
    return loaded.error();
  }

  if (stored.config && key) {
    lines.push_back(relay_removal_line(env, *stored.config, *key));
  } else if (stored.present || key) {
    lines.push_back("The pairing was incomplete; removing what's left of it.");
    // The relay still lists the device, and once its key is gone this
    // computer can never ask it to forget it: the user is told where to.
    if (stored.present && key) {
      lines.push_back(
          "Couldn't ask the relay to remove this device (config.json isn't valid). Remove it under Devices in the web "
          "app.");
    }
  } else {
    auto credential = KIV_TRY(keystore_get(env.keystore, kDayCredentialSecret));
    if (!credential) {
      print_lines({"Not paired; nothing to remove."});
      return {};
    }
  }
  KIV_TRY(clean_up(env, lines));
  print_lines(lines);
  return {};
}
