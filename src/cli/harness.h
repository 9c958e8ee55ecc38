// The coding tool that `kiv setup` names, with its command-line values.
// Header-only so that setup and update can use it without linking the
// command line. Matching is exact and case-sensitive; no value has an alias.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

enum class Harness : std::uint8_t { ClaudeCode, Codex, OpenCode, Omp, Hermes, Other };

struct HarnessValue {
  Harness harness;
  std::string_view value;  // as typed on the command line
  std::string_view help;   // shown in the long help; empty for most
};

inline constexpr std::array<HarnessValue, 6> kHarnessValues{{
    {Harness::ClaudeCode, "claude-code", ""},
    {Harness::Codex, "codex", ""},
    {Harness::OpenCode, "opencode", ""},
    {Harness::Omp, "omp", ""},
    {Harness::Hermes, "hermes", ""},
    {Harness::Other, "other", "Any other harness: prints the settings to copy in, and writes nothing"},
}};

// The command-line value of a harness ("claude-code", ...).
constexpr std::string_view harness_value(Harness harness) {
  return kHarnessValues[static_cast<std::size_t>(harness)].value;
}

// The harness whose command-line value equals `text` exactly, if any.
constexpr std::optional<Harness> harness_from_value(std::string_view text) {
  for (const HarnessValue& v : kHarnessValues) {
    if (v.value == text) return v.harness;
  }
  return std::nullopt;
}
