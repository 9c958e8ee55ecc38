// The JSON string literal that the harness files use for paths and addresses.
// Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

// The text as a JSON string literal: double quotes, `"` and `\` escaped, \b \f
// \n \r \t for those controls, \u00xx (lower-case hex) for the other ones below
// U+0020, everything else unchanged. Also a valid TOML basic string and YAML
// double-quoted scalar.
std::string json_string_literal(std::string_view text);
