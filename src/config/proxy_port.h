// The local proxy's port and address, the one rule every process shares.
// Pure functions of the run context; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_env.h"

// KIV_PROXY_PORT as an unsigned 16-bit decimal (an optional "+", digits,
// leading zeros allowed); 47821 when unset or not such a number.
std::uint16_t proxy_port(const AppEnv& env);
// "http://127.0.0.1:{port}", no trailing slash.
std::string proxy_base_url(const AppEnv& env);

// The port rule on one text (already trimmed); for tests and the rule above.
std::optional<std::uint16_t> parse_port(std::string_view text);
