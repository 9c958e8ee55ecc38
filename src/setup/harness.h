// The texts that setup and update show for each Harness (the type and its
// command-line values are the command line's, in cli/harness.h). Plain
// constant data; thread-safe.
#pragma once

#include <array>
#include <string_view>

#include "cli/harness.h"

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
