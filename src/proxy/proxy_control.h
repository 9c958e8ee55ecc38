// Finding, stopping and waiting for a proxy that runs in another process,
// through its /kiv/health and /kiv/stop paths on the port that
// config/proxy_port.h gives. Each call builds its own control client: plain
// HTTP to 127.0.0.1, a 2 s limit for the whole request, no proxy from the
// environment, no user agent, the local key as bearer. Blocking; safe from
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/app_env.h"
#include "secret.h"

// The fingerprint that the proxy on the port reports, or none when nothing
// answers within 2 s or the answer is not a JSON object with a string "kiv".
std::optional<std::string> probe_proxy(const AppEnv& env, const Secret& local_key);
// Asks the proxy to stop; the answer and any error are dropped.
void stop_proxy(const AppEnv& env, const Secret& local_key);
// Stops a proxy that answers and waits (up to 30 probes, 100 ms apart) until
// it no longer does. Returns without saying whether it stopped.
void stop_proxy_and_wait(const AppEnv& env, const Secret& local_key);
// How many probes, 100 ms apart, a command makes for a proxy it started: 50.
// A test build takes KIV_TEST_START_PROBES (a whole number from 1) instead,
// for sanitizer builds, whose start a loaded machine can hold past 5 s.
int proxy_start_probes(const AppEnv& env);
// True as soon as a probe gives exactly `expected`; false after
// proxy_start_probes(env) probes 100 ms apart.
bool wait_for_proxy_fingerprint(const AppEnv& env, const Secret& local_key, std::string_view expected);
