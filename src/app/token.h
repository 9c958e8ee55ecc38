// `kiv token`: makes sure a credential for the current period is at hand and
// that a proxy of this very build and these settings answers on the local
// port (reusing it, replacing one of another fingerprint, or starting one
// through the login service where it is installed, else detached), then prints the local key and one line feed on
// standard output, which the harness uses as its API key. Blocking; runs on the main thread.
#pragma once

#include <string_view>

#include "config/app_env.h"
#include "error.h"
#include "secret.h"

struct Config;

Result<void> run_token(const AppEnv& env);

// Writes the key and a line feed to standard output in full: Failed "couldn't
// write the key: {error}" when that fails. Unbuffered, so nothing is left to
// flush; a harness that closed its end gets an error, not a killed process.
// No copy of the key is left in freed memory.
Result<void> print_local_key(const Secret& key);

// Leaves a proxy that reports `fingerprint` on the port: one probe when it is
// there already; otherwise the model-API client is built (to surface its
// set-up error), the login service restarts the proxy where one is installed,
// else a proxy is started detached and awaited.
Result<void> ensure_local_proxy(const AppEnv& env, const Config& config, const Secret& local_key,
                                std::string_view fingerprint);
