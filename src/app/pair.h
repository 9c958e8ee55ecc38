// `kiv pair <code>`: registers a new device key with the relay under a
// one-time pairing code and stores the key and the pairing record. Runs on
// the main thread and blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/app_env.h"
#include "error.h"

// The pairing alphabet: digits and capitals without I, L, O and U.
inline constexpr std::string_view kPairingAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Drops ASCII blanks, "-" and "_", upper-cases ASCII letters, reads I and L
// as 1 and O as 0; the result must be 8 characters of the alphabet, else
// NotAPairingCode.
Result<std::string> normalize_pairing_code(std::string_view typed);

// The options arrive unchanged: an option that was not given is none.
Result<void> run_pair(const AppEnv& env, std::string_view code, const std::optional<std::string>& relay,
                      const std::optional<std::string>& api, const std::optional<std::string>& app,
                      const std::optional<std::string>& name);
