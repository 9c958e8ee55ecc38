/*
 * Builds the status report in two steps: gather_status_report collects facts and
 * status_report_text turns them into fixed-width labelled lines, and run_status joins them. Only a
 * failure to read the configuration stops the report. Without a configuration only the keystore
 * line is gathered. Key, relay, cache and probe failures each become the wording of their own
 * line. The plan lookup may learn that the relay has removed the device; it then sets
 * device_removed, which adds a closing notice and the web app address to the text.
 */
#include "app/status.h"

#include <algorithm>
#include <chrono>

#include "config/proxy_port.h"
#include "keystore/keystore.h"
#include "platform/console.h"
#include "proxy/proxy_control.h"
#include "relay/account_page.h"
#include "relay/credential_cache.h"
#include "relay/issuance.h"
#include "relay/relay_api.h"
#include "relay/relay_client.h"
#include "service/service.h"
#include "text.h"

namespace {

// The account read uses the shorter of the configured relay timeout and 10 s.
constexpr std::chrono::nanoseconds kAccountReadLimit = std::chrono::seconds(10);

std::string keystore_text(const AppEnv& env) {
  if (env.keystore.kind == Keystore::Kind::File) {
    return "file " + path_text(env.keystore.file_path) + " (KIV_KEYSTORE=file)";
  }
  return "OS keychain";
}

// A credential-cache failure counts as no credential.
bool has_credential(const AppEnv& env, std::string_view name, std::uint32_t offset) {
  auto stored = cached_credential(env, name, offset);
  return stored && stored->has_value();
}

// A plan with no credential plan reads as not paid: plan "chat" with status "active" gives "Chat,
// monthly (active, not paid)".
std::string account_text(const AccountView& account) {
  if (!account.plan) return "none (" + account.status + ")";
  std::string name = plan_display_name(*account.plan);
  if (!account.credential_plan) return name + " (" + account.status + ", not paid)";
  return name + " (" + account.status + ")";
}

// The Plan line's value; sets device_removed (and opens the Account page once
// a day) when the relay no longer knows this device.
std::string plan_text(const AppEnv& env, const Config& config, bool& device_removed) {
  auto key = load_device_key(env);
  if (!key) return "unknown (" + key.error().text() + ")";
  // Wrapping client creation and the read in one lambda sends a client error into the same switch
  // as a read error.
  auto account = [&]() -> Result<AccountView> {
    RelayClient client = KIV_TRY(relay_client(config.relay_url, std::min(env.relay_timeout, kAccountReadLimit)));
    return get_account(client, *key, config.device_id);
  }();
  if (account) return account_text(*account);
  switch (account.error().kind) {
    case ErrorKind::DeviceRemoved:
      open_account_page_once(env, config);
      device_removed = true;
      return "unknown (device removed, pair again)";
    case ErrorKind::RelayUnreachable:
      return "unknown (relay unreachable)";
    default:
      return "unknown (" + account.error().text() + ")";
  }
}

std::string proxy_text(const AppEnv& env) {
  const std::string address = proxy_base_url(env);
  auto key = keystore_get(env.keystore, kLocalProxyKeySecret);
  // A missing or unreadable local key counts as not running, since the probe needs it.
  if (key && *key && probe_proxy(env, **key)) return "running at " + address;
  return "not running (coding tools start it with `kiv token`); " + address;
}

std::string credential_text(const StatusReport& report) {
  const bool current = report.has_current_credential;
  const bool next = report.has_next_credential;
  // The 1-day trial's credentials cover hours, so its wording speaks of this hour and the next.
  if (report.hourly) {
    if (current && next) return "yes, for this hour and the next (1-day trial)";
    if (current) return "yes, for this hour (1-day trial)";
    if (next) return "none for this hour; the next hour's is ready (1-day trial)";
    return "none for this hour (1-day trial)";
  }
  if (current && next) return "yes, for today and tomorrow";
  if (current) return "yes, for today";
  if (next) return "none for today; tomorrow's is ready";
  return "none for today";
}

std::string pins_text(const StatusReport& report) {
  // Pins apply only to an https API address; a plain HTTP API needs none.
  if (!report.config->api_url.starts_with("https://")) {
    return "none needed (plain HTTP test gateway; nothing is encrypted)";
  }
  if (report.trust.pins.empty()) return "none, so the proxy won't connect";
  return std::to_string(report.trust.pins.size()) + " for the API's key";
}

}  // namespace

std::string plan_display_name(std::string_view code) {
  if (code == "agent") return "Agent";
  if (code == "chat3") return "Chat, 3 months";
  if (code == "chat") return "Chat, monthly";
  if (code == "day") return "1-day trial";
  return std::string(code);
}

std::string configured_web_app_url(const Config& config) {
  return config.app_url ? *config.app_url : web_app_url_for_relay(config.relay_url);
}

Result<StatusReport> gather_status_report(const AppEnv& env) {
  StatusReport report;
  report.config = KIV_TRY(load_config(env.config_dir));
  report.keystore_line = keystore_text(env);
  if (!report.config) return report;
  const Config& config = *report.config;
  // A next-day credential that is already valid for the current period counts as current, because
  // the cache can promote it without the relay.
  report.has_current_credential =
      has_credential(env, kDayCredentialSecret, 0) || has_credential(env, kNextDayCredentialSecret, 0);
  report.has_next_credential = has_credential(env, kNextDayCredentialSecret, 1);
  // The trial plan's credentials cover hours, so the credential line is worded by the hour.
  report.hourly = cached_credential_plan(env) == CredentialPlan::Day;
  // May open the Account page and set device_removed.
  report.plan_line = plan_text(env, config, report.device_removed);
  report.proxy_line = proxy_text(env);
  report.service_line = service_status_text(env);
  report.trust = release_trust();
  return report;
}

std::string status_report_text(const StatusReport& report) {
  // Not paired: only two lines, with no relay, key or proxy lookups.
  if (!report.config) return "Paired:     no\nKeystore:   " + report.keystore_line + "\n";
  const Config& config = *report.config;
  std::string text;
  text += "Paired:     yes\n";
  text += "Account:    " + config.account_id + "\n";
  text += "Plan:       " + report.plan_line + "\n";
  text += "Device:     " + config.device_id + "\n";
  text += "Credential: " + credential_text(report) + "\n";
  text += "Relay:      " + config.relay_url + "\n";
  text += "API:        " + config.api_url + "\n";
  text += "Pins:       " + pins_text(report) + "\n";
  text += "Proxy:      " + report.proxy_line + "\n";
  text += "Service:    " + report.service_line + "\n";
  text += "Keystore:   " + report.keystore_line + "\n";
  // The removal notice follows the keystore line after a blank line, with the web app address
  // ending in "/".
  if (report.device_removed) {
    text += "\n" + AppError::device_removed().text() + ".\n";
    text += "Velmora web app: " + configured_web_app_url(config) + "/\n";
  }
  return text;
}

Result<void> run_status(const AppEnv& env) {
  StatusReport report = KIV_TRY(gather_status_report(env));
  write_stdout(status_report_text(report));
  return {};
}
