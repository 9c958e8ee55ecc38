// The ids every harness file uses.
#pragma once

#include <string_view>

// The provider's id in every harness, the Codex profile's name, the skill's folder.
inline constexpr std::string_view PROVIDER_ID = "velmora";
// The only model that every harness is told to use.
inline constexpr std::string_view MODEL_ID = "qwen3.8-27b";
