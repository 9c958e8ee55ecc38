/*
 * Pairs this computer with an account. The typed code is normalized first, then an existing
 * pairing record or a keychain that can't store is refused, and the relay, API and web app
 * addresses are each chosen from the option, then the environment, then a default. Only after all
 * of these local checks pass is a fresh device key made and registered with the relay under the
 * code. Once the relay has answered, the device exists there, so a failed local save is undone by
 * asking the relay to remove the device and deleting the new key.
 */
#include "app/pair.h"

#include "config/config.h"
#include "keystore/device_key.h"
#include "keystore/keystore.h"
#include "platform/console.h"
#include "relay/relay_api.h"
#include "relay/relay_client.h"

namespace {

// An option when given (even empty), else the environment variable when set
// and not blank, else the release's default.
std::string chosen_address(const AppEnv& env, const std::optional<std::string>& option, std::string_view variable,
                           std::string_view fallback) {
  if (option) return trim_base_url(*option);
  if (auto value = env_var(env, variable)) return trim_base_url(*value);
  return trim_base_url(fallback);
}

// The app address falls back to one derived from the relay address, so the relay address must
// already be chosen when this is called.
std::string chosen_app_address(const AppEnv& env, const std::optional<std::string>& option, const std::string& relay) {
  if (option) return trim_base_url(*option);
  if (auto value = env_var(env, "KIV_APP_URL")) return trim_base_url(*value);
  return web_app_url_for_relay(relay);
}

// After a failed save the relay already knows the device: ask it to forget
// the device and drop the new key, whatever either answers.
void undo_registration(const AppEnv& env, RelayClient& client, const DeviceKey& key, const std::string& device_id) {
  (void)relay_remove_self(client, key, device_id);
  (void)keystore_delete(env.keystore, kDeviceKeySecret);
}

}  // namespace

// Lower case is folded before I, L and O are mapped, so lower-case i, l and o map too: "ilo0-1234"
// becomes "11001234". Tabs and non-ASCII bytes are kept and then fail the alphabet check.
Result<std::string> normalize_pairing_code(std::string_view typed) {
  std::string code;
  for (char c : typed) {
    if (c == ' ' || c == '-' || c == '_') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    code.push_back(c);
  }
  // The length counts bytes left after separators are dropped. U is not mapped and not in the
  // alphabet, so any U fails here.
  if (code.size() != 8 || code.find_first_not_of(kPairingAlphabet) != std::string::npos) {
    return AppError::not_a_pairing_code();
  }
  return code;
}

Result<void> run_pair(const AppEnv& env, std::string_view code, const std::optional<std::string>& relay,
                      const std::optional<std::string>& api, const std::optional<std::string>& app,
                      const std::optional<std::string>& name) {
  // The code is checked before the configuration is read, so a malformed code is reported even on
  // a computer that is already paired.
  std::string normalized = KIV_TRY(normalize_pairing_code(code));
  auto existing = KIV_TRY(load_config(env.config_dir));
  if (existing) return AppError::already_paired();
  // No device may be registered whose key this computer can't store.
  if (env.keystore.kind == Keystore::Kind::Keychain) KIV_TRY(keychain_store_ready());

  std::string relay_url = chosen_address(env, relay, "KIV_RELAY_URL", default_relay_url());
  std::string api_url = chosen_address(env, api, "KIV_API_URL", default_api_url());
  std::string app_url = chosen_app_address(env, app, relay_url);
  // This check comes before any client is built, so a refused app address sends nothing to the
  // relay.
  if (!is_openable_url(app_url)) {
    return AppError::misconfigured("the Velmora web app address " + app_url +
                                   " isn't one kiv can open: use an https:// address");
  }
  RelayClient client = KIV_TRY(relay_client_new(relay_url, env.relay_timeout, std::nullopt));
  // The key is made only after every local check; only its public key text leaves this computer.
  DeviceKey key = new_device_key();
  PairRequest request{normalized,
                      PairDevice{key.public_key_text(), name ? *name : default_device_name(), DeviceKind::Tool}};
  // From here on the relay knows the device, so any later failure must be undone.
  DeviceRegistered registered = KIV_TRY(relay_pair(client, request));

  Config config;
  config.relay_url = relay_url;
  config.api_url = api_url;
  config.app_url = app_url;
  config.device_id = registered.device_id;
  config.account_id = registered.account_id;
  if (auto saved = save_pairing(env, key, config); !saved) {
    undo_registration(env, client, key, registered.device_id);
    // The caller gets the save's error; whatever the undo met is dropped.
    return saved.error();
  }
  write_stdout("Paired. Account " + registered.account_id + ", device " + registered.device_id +
               ".\n"
               "Next: `kiv setup <claude-code|codex|opencode|omp|hermes> --apply`, or `kiv setup other` for any "
               "other harness.\n");
  return {};
}
