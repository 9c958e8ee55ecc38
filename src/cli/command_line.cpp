/*
 * Declares kiv's command tree as constexpr specs and turns the generic parser's `Matches` into a
 * typed `CliCommand`. `parse_cli` hands the arguments and the root spec to `parse_command_line`.
 * Help, version and syntax errors come back unchanged as a `ParserExit`. A successful match goes
 * through `to_command`, which reads values and flags by the same ids the specs declare. An id
 * renamed in a spec but not in `to_command` makes that command fail with status 2.
 */
#include "cli/command_line.h"

#include <array>

#include "kiv_version.h"

namespace {

// Copies each harness's value and help into the parser's `PossibleValue` form at compile time, one
// entry per harness and in `kHarnessValues`' order.
constexpr std::array<PossibleValue, kHarnessValues.size()> harness_possible_values() {
  std::array<PossibleValue, kHarnessValues.size()> out{};
  for (std::size_t i = 0; i < kHarnessValues.size(); ++i) {
    out[i] = {kHarnessValues[i].value, kHarnessValues[i].help};
  }
  return out;
}
constexpr auto kToolValues = harness_possible_values();

constexpr ArgSpec kPairArgs[] = {
    {.id = "code",
     .kind = ArgKind::Positional,
     .value_name = "CODE",
     .required = true,
     .help = "The 8-character pairing code (dashes and case don't matter)"},
    {.id = "relay",
     .kind = ArgKind::Option,
     .value_name = "RELAY",
     .help = "Relay URL [env: KIV_RELAY_URL] [default: this release's relay]"},
    {.id = "api",
     .kind = ArgKind::Option,
     .value_name = "API",
     .help = "Model API URL [env: KIV_API_URL] [default: this release's model API]"},
    {.id = "app",
     .kind = ArgKind::Option,
     .value_name = "APP",
     .help = "Velmora web app URL, which kiv opens if this device's link is removed [env: KIV_APP_URL] "
             "[default: app.<domain> for a relay at relay.<domain>]"},
    {.id = "name",
     .kind = ArgKind::Option,
     .value_name = "NAME",
     .help = "Name shown in the web app's device list [default: kiv on <hostname>]"},
};

// `conflicts_with` is set on undo only, yet the tests show `--apply` and `--undo` refused in
// either order.
constexpr ArgSpec kSetupArgs[] = {
    {.id = "tool", .kind = ArgKind::Positional, .value_name = "TOOL", .required = true, .values = kToolValues},
    {.id = "apply", .kind = ArgKind::Flag, .help = "Write the config, backing up any file it changes"},
    {.id = "undo",
     .kind = ArgKind::Flag,
     .help = "Put the tool's config back as it was before --apply, and remove kiv's files",
     .conflicts_with = "apply"},
};

// Both flags are hidden, so no help text lists them. Refresh excludes auto whichever of the two
// comes first.
constexpr ArgSpec kUpdateArgs[] = {
    {.id = "auto", .kind = ArgKind::Flag, .hidden = true},
    {.id = "refresh", .kind = ArgKind::Flag, .hidden = true, .conflicts_with = "auto"},
};

constexpr CommandSpec kServiceCommands[] = {
    {.name = "install", .about = "Install the login service and start the proxy with it. Safe to run again"},
    {.name = "uninstall", .about = "Stop the login service and remove it"},
    {.name = "status", .about = "Show whether the login service is installed and the proxy is running"},
};

constexpr CommandSpec kCommands[] = {
    {.name = "pair",
     .about = "Link this machine using the code from Account > Set up a coding tool in the Velmora web app",
     .args = kPairArgs},
    {.name = "token",
     .about = "Start the local proxy if needed and print this machine's key for it. Coding tools run this"},
    {.name = "proxy", .about = "Run the local proxy in the foreground. `kiv token` starts it in the background"},
    {.name = "status", .about = "Show whether this machine is paired, and the plan. Never prints secrets"},
    {.name = "unpair", .about = "Remove this device from the account and delete its key and config"},
    {.name = "service",
     .about = "Run the local proxy at login, for tools that can't run `kiv token` (macOS and Linux)",
     .subcommands = kServiceCommands},
    {.name = "setup",
     .about = "Print the config a coding tool needs and where the Velmora skill goes, or write both with --apply",
     .args = kSetupArgs},
    {.name = "update",
     .about = "Install the latest signed kiv release, if it's newer. Release builds also do this daily on their "
              "own; KIV_AUTO_UPDATE=0 turns that off",
     .args = kUpdateArgs},
};

// The version line prints this name, so it reads `kiv <version>` whatever file the program was
// started as.
constexpr CommandSpec kRoot{.name = "kiv", .version = KIV_VERSION, .subcommands = kCommands};

// An id that was never given yields nullopt, while `--relay=` yields an empty string, so callers
// can tell "not given" from "given empty".
std::optional<std::string> value_of(const Matches& m, std::string_view id) {
  auto it = m.values.find(id);
  if (it == m.values.end()) return std::nullopt;
  return it->second;
}

// Expects a path such as {"service", "install"}; any other depth or name gives nullopt. A bare
// `service` stops earlier in the parser, with the service help and status 2.
std::optional<CliCommand> service_command(const Matches& m) {
  if (m.path.size() != 2) return std::nullopt;
  if (m.path[1] == "install") return ServiceArgs{ServiceAction::Install};
  if (m.path[1] == "uninstall") return ServiceArgs{ServiceAction::Uninstall};
  if (m.path[1] == "status") return ServiceArgs{ServiceAction::Status};
  return std::nullopt;
}

// Turns the matches into a CliCommand; none only if the tree and this disagree.
std::optional<CliCommand> to_command(const Matches& m) {
  // `path[0]` is the subcommand name; an empty path means the parser matched no subcommand.
  if (m.path.empty()) return std::nullopt;
  const std::string& name = m.path[0];
  if (name == "pair") {
    auto code = value_of(m, "code");
    // The spec makes CODE required, so a missing value here only happens if the spec and this code
    // disagree.
    if (!code) return std::nullopt;
    return PairArgs{*code, value_of(m, "relay"), value_of(m, "api"), value_of(m, "app"), value_of(m, "name")};
  }
  if (name == "token") return TokenArgs{};
  if (name == "proxy") return ProxyArgs{};
  if (name == "status") return StatusArgs{};
  if (name == "unpair") return UnpairArgs{};
  if (name == "service") return service_command(m);
  if (name == "setup") {
    // The parser has already checked TOOL against `kToolValues`; this second parse yields the
    // `Harness` enum. An absent value becomes "", which `parse_setup_tool` rejects.
    auto tool = parse_setup_tool(value_of(m, "tool").value_or(""));
    if (!tool) return std::nullopt;
    // The parser refuses `--apply` with `--undo`, so both flags never arrive true together.
    return SetupArgs{*tool, m.flags.contains("apply"), m.flags.contains("undo")};
  }
  if (name == "update") return UpdateArgs{m.flags.contains("auto"), m.flags.contains("refresh")};
  return std::nullopt;
}

}  // namespace

const CommandSpec& cli_command() { return kRoot; }

std::optional<Harness> parse_setup_tool(std::string_view text) { return harness_from_value(text); }

std::variant<Cli, ParserExit> parse_cli(std::span<const std::string> args) {
  auto parsed = parse_command_line(cli_command(), args);
  // Help, version and syntax errors pass straight back, unprinted, for `cli_main` to write.
  if (auto* exit = std::get_if<ParserExit>(&parsed)) return std::move(*exit);
  auto command = to_command(std::get<Matches>(parsed));
  // Reaching here means the spec tree and `to_command` disagree. The exit uses status 2 on stderr,
  // like the parser's own syntax errors.
  if (!command) {
    StyledText text;
    text.add(Style::Error, "error:").plain(" the command line could not be read\n");
    return ParserExit{2, true, std::move(text)};
  }
  return Cli{std::move(*command)};
}
