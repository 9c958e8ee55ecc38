// The coding tools that `kiv setup` names: the type, its command-line values
// (matching is exact and case-sensitive; no value has an alias) and the texts
// that setup and update show for each. Header-only constant data, so the
// command line, setup and update share it; thread-safe.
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

// Every harness in command-line order.
inline constexpr std::array<Harness, 6> kAllHarnesses = {Harness::ClaudeCode, Harness::Codex,  Harness::OpenCode,
                                                         Harness::Omp,        Harness::Hermes, Harness::Other};

// The name shown in undo texts; Other has none (undo answers it with its own text).
constexpr std::string_view harness_display_name(Harness h) {
  constexpr std::array<std::string_view, 6> names = {"Claude Code", "Codex", "OpenCode", "OMP", "Hermes", ""};
  return names[static_cast<std::size_t>(h)];
}

// The name used in update messages: "your harness" stands for Other.
constexpr std::string_view harness_update_name(Harness h) {
  return h == Harness::Other ? std::string_view("your harness") : harness_display_name(h);
}
