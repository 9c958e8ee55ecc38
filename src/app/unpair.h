// `kiv unpair`: asks the relay to forget this device when both halves of the
// pairing (config.json and the device key) are there, then removes the login
// service, stops a running proxy, deletes the four secrets and the program's
// files in the configuration folder, and prints what it did. A half-done or
// unreadable pairing is cleared up without a relay call. Effects happen in
// that order and are not undone by a later failure; on a failure only the
// error is reported. A config.json that doesn't parse beside a device key
// gets a line that sends the user to the web app to remove the device.
// Takes no lock. Blocking; runs on the main thread.
#pragma once

#include "config/app_env.h"
#include "error.h"

Result<void> run_unpair(const AppEnv& env);
