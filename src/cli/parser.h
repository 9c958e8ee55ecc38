// A small declarative command-line parser. A static tree of CommandSpec
// drives parsing, the help texts, the error texts and the suggestions for
// mistyped names and values, in the familiar layout of modern parsers:
// "Usage: kiv <COMMAND>", "Commands:", "Arguments:", "Options:", errors that
// start with "error: " and end with "For more information, try '--help'.".
//
// Every command gets -h/--help; the root gets -V/--version; a command with
// subcommands requires one, gets a `help` subcommand, and shows its help on
// standard error with status 2 when none is given. Parsing has no side
// effects: it gives the matches or the text to print and the exit status,
// and any number of threads may parse at once.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/styled_text.h"

enum class ArgKind : std::uint8_t { Positional, Option, Flag };

struct PossibleValue {
  std::string_view name;
  std::string_view help;  // shown only in the long help (--help, `help CMD`)
};

struct ArgSpec {
  std::string_view id{};  // the long name of options and flags
  ArgKind kind = ArgKind::Flag;
  std::string_view value_name{};  // positionals and options
  bool required = false;
  bool hidden = false;  // accepted, but absent from help and usage
  std::string_view help{};
  std::span<const PossibleValue> values = {};  // when set, the only accepted values
  std::string_view conflicts_with = {};        // id of an argument excluded with this one
};

struct CommandSpec {
  std::string_view name{};
  std::string_view about{};
  std::string_view version{};  // root only: enables -V/--version
  std::span<const ArgSpec> args = {};
  std::span<const CommandSpec> subcommands = {};
};

// A successful parse: the chosen subcommand names below the root, and the
// arguments of the last one (values by id, flags by id).
struct Matches {
  std::vector<std::string> path;
  std::map<std::string, std::string, std::less<>> values;
  std::set<std::string, std::less<>> flags;
};

// What the parser prints instead of returning matches: help, version or an error.
struct ParserExit {
  std::uint8_t status = 0;
  bool to_stderr = false;
  StyledText text;
};

// Parses `args` (args[0] is the program as started; its file name names the
// program in usage lines) against the tree rooted at `root`.
std::variant<Matches, ParserExit> parse_command_line(const CommandSpec& root, std::span<const std::string> args);
