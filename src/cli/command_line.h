// The program's command tree (name "kiv", version KIV_VERSION) and the parse of
// the process's arguments into a Cli. Parsing prints nothing itself: help,
// version and syntax errors come back as a ParserExit for cli_main to write.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/command.h"
#include "cli/parser.h"

const CommandSpec& cli_command();

// The value parser of TOOL: exact, case-sensitive, in the harnesses' order.
std::optional<Harness> parse_setup_tool(std::string_view text);

// args[0] is the program as started.
std::variant<Cli, ParserExit> parse_cli(std::span<const std::string> args);
