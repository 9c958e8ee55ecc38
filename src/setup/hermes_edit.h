// The Hermes config.yaml editor: puts the managed provider block under
// `providers:` by line rules, keeping every other byte of the file, its line
// endings included. No YAML parser is involved. Pure functions, free of the
// program's error type so they can be fuzzed on their own; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view HERMES_BLOCK_START = "# velmora (managed by kiv setup hermes)";
inline constexpr std::string_view HERMES_BLOCK_END = "# end velmora";

// The values the managed block carries, already in their written form.
struct HermesBlockValues {
  std::string api_literal;      // JSON string literal of "{proxy_url}/v1"
  std::string key_cmd_literal;  // JSON string literal of the key command
  std::uint32_t context_window = 131072;
};

// The 11-line block for entry indentation I, indentation unit U and line ending E.
std::string hermes_block(const HermesBlockValues& values, std::string_view indent, std::string_view unit,
                         std::string_view eol);

// A line's leading blanks and tabs (all of them, up to the line feed, for a line of only those).
std::string_view leading_indent(std::string_view line);

// Lines [0, start), then eol when that text is non-empty and lacks a final "\n",
// then block, then lines [end, size).
std::string splice_lines(const std::vector<std::string_view>& lines, std::size_t start, std::size_t end,
                         std::string_view eol, std::string_view block);

// The file's text split into lines, each with its "\n"; the last may lack it.
std::vector<std::string_view> split_lines(std::string_view text);

struct HermesEdit {
  // The two refusals: `providers:` with its value on its own line, and
  // `providers:` as a sequence ("- " items), which the line rules can't edit.
  enum class Outcome { Added, Replaced, OneLineProviders, SequenceProviders };
  Outcome outcome = Outcome::Added;
  std::string text;  // the new file text; empty for the refusals
};

// The new text of config.yaml with the managed block in place. A UTF-8
// byte-order mark at the start is kept and the lines after it are edited.
HermesEdit edit_hermes_config(std::string_view text, const HermesBlockValues& values);
