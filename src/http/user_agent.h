// The User-Agent of every HTTP client of the program that sends one.
#pragma once

#include <string_view>

#include "kiv_version.h"

inline constexpr std::string_view kUserAgent = "kiv/" KIV_VERSION;
