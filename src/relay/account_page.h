// The web app's Account page, opened at most once per UTC day when the relay
// says this device was removed, and the web-app line of the error report.
// Neither ever fails: every problem just means nothing is opened or printed.
// The daily check, the marker write and the start run under token.lock, so
// concurrent callers in any process open the page once.
#pragma once

#include <string>

#include "config/app_env.h"
#include "config/config.h"
#include "error.h"

inline constexpr const char* kWebAppOpenedFile = "web-app-opened";

// The address handed to the browser opener: the web app's address + "/#account".
std::string account_page_url(const Config& config);

// Opens the Account page in the default browser (xdg-open, or open on macOS),
// unless KIV_OPEN_BROWSER is "0", the address isn't openable, or it was
// already opened today. With a command recorder in env, records the command.
void open_account_page_once(const AppEnv& env, const Config& config);

// For the callers that report the current credential's error (kiv token and
// the proxy's credential fetch): on DeviceRemoved, opens the page as above
// with the stored configuration; otherwise does nothing.
void open_account_page_if_removed(const AppEnv& env, const AppError& error);

// Writes "kiv: Velmora web app: {address}/" to standard error when a fresh
// run context and the configuration can be had; otherwise nothing.
void web_app_error_line();
