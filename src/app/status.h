// `kiv status`: whether this computer is paired, the account's plan as the
// relay sees it now, the stored credentials, the service addresses and the
// model API's trust, the local proxy, the login service and the key store.
// No secret is ever printed. Relay, key and credential problems become the
// text of a line; only an unreadable configuration fails the command.
// Blocking; runs on the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/app_env.h"
#include "config/config.h"
#include "error.h"
#include "proxy/trust.h"

struct StatusReport {
  std::string plan_line;
  std::string proxy_line;
  std::string service_line;
  ModelApiTrust trust;  // only the number of its pins is shown
  std::string keystore_line;
  std::optional<Config> config;  // none: not paired, and only keystore_line counts
  bool has_current_credential = false;
  bool has_next_credential = false;
  bool hourly = false;  // the stored credential is the 1-day trial's, whose periods are hours
  bool device_removed = false;
};

// Gathers the report and prints it on standard output in one piece.
Result<void> run_status(const AppEnv& env);

// The facts of the report, as run_status gathers them.
Result<StatusReport> gather_status_report(const AppEnv& env);

// The report's text; every line ends with "\n".
std::string status_report_text(const StatusReport& report);

// "Agent", "Chat, 3 months", "Chat, monthly", "1-day trial"; any other code unchanged.
std::string plan_display_name(std::string_view code);

// The configuration's app_url when present, else the one derived from its relay.
std::string configured_web_app_url(const Config& config);
