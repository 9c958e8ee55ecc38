// Finding, stopping and waiting for a proxy that runs in another process,
// through its /kiv/health and /kiv/stop paths, and the port rule every process
// shares. Each call builds its own control client: plain HTTP to 127.0.0.1, a
// 2 s limit for the whole request, no proxy from the environment, no user
// agent, the local key as bearer. Blocking; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_env.h"
#include "secret.h"

// KIV_PROXY_PORT as an unsigned 16-bit decimal (an optional "+", digits,
// leading zeros allowed); 47821 when unset or not such a number.
std::uint16_t proxy_port(const AppEnv& env);
// "http://127.0.0.1:{port}", no trailing slash.
std::string proxy_base_url(const AppEnv& env);

// The fingerprint that the proxy on the port reports, or none when nothing
// answers within 2 s or the answer is not a JSON object with a string "kiv".
std::optional<std::string> probe_proxy(const AppEnv& env, const Secret& local_key);
// Asks the proxy to stop; the answer and any error are dropped.
void stop_proxy(const AppEnv& env, const Secret& local_key);
// Stops a proxy that answers and waits (up to 30 probes, 100 ms apart) until
// it no longer does. Returns without saying whether it stopped.
void stop_proxy_and_wait(const AppEnv& env, const Secret& local_key);
// True as soon as a probe gives exactly `expected`; false after 50 probes
// 100 ms apart.
bool wait_for_proxy_fingerprint(const AppEnv& env, const Secret& local_key, std::string_view expected);

// The port rule on one text (already trimmed); for tests and the rule above.
std::optional<std::uint16_t> parse_port(std::string_view text);
