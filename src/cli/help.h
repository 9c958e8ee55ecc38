// The parser's view of a command while it parses, and the texts built from
// the command tree: argument displays, usage lines and help. Internal to the
// command-line parser (parser.cpp); the layout is that of modern parsers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/parser.h"
#include "cli/styled_text.h"

inline constexpr std::string_view kTab = "  ";

// What the parser adds to every command (-h/--help), to the root (-V/--version)
// and to every command with subcommands (`help [COMMAND]...`).
inline constexpr ArgSpec kHelpFlag{.id = "help", .kind = ArgKind::Flag};
inline constexpr ArgSpec kVersionFlag{.id = "version", .kind = ArgKind::Flag, .help = "Print version"};
inline constexpr ArgSpec kHelpCommandArgs[] = {{.id = "subcommand",
                                                .kind = ArgKind::Positional,
                                                .value_name = "COMMAND",
                                                .help = "Print help for the subcommand(s)"}};
inline constexpr CommandSpec kHelpCommand{
    .name = "help",
    .about = "Print this message or the help of the given subcommand(s)",
    .args = kHelpCommandArgs,
};

// One command of the tree as the parser meets it: its spec, its name in usage
// lines ("kiv service install"), and what the parser adds to it.
struct Level {
  const CommandSpec* spec = nullptr;
  std::string bin_name;
  bool is_root = false;
  bool is_help_command = false;  // the added `help`: no -h, COMMAND repeats

  bool has_help_flag() const { return !is_help_command; }
  bool has_version_flag() const { return is_root && !spec->version.empty(); }
  bool has_subcommands() const { return !spec->subcommands.empty(); }
};

// An argument as listed, with its short form (-h, -V) and the help text shown.
struct ArgView {
  const ArgSpec* spec;
  char short_name = 0;
  std::string_view help;
};

// The arguments as listed: the command's own, then -h/--help, then -V/--version.
std::vector<ArgView> level_args(const Level& level, bool use_long);
const ArgSpec* find_long(const Level& level, std::string_view name);
std::vector<const ArgSpec*> positionals(const Level& level);
// A subcommand by name; `help` too where there are subcommands.
const CommandSpec* find_subcommand(const CommandSpec& spec, std::string_view name);
Level child_level(const Level& parent, const CommandSpec& sub);

// "--relay <RELAY>", "--apply", "<CODE>", "[COMMAND]...".
StyledText arg_display(const Level& level, const ArgSpec& arg);
// "kiv setup [OPTIONS] <TOOL>": the usage line of the help.
StyledText help_usage(const Level& level);
// The usage of an error: the required arguments and those given (ids), else the help's.
StyledText smart_usage(const Level& level, const std::vector<std::string>& used);
// "Usage: " + usage.
StyledText titled(StyledText usage);
// The whole help; the long form (--help, `help CMD`) only where it differs.
StyledText render_help(const Level& level, bool requested_long);
