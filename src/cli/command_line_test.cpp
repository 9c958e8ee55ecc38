/*
 * Pins the command line's behaviour through `parse_cli`. It covers exact help, version and error
 * texts with their status and stream, what each syntax error must name, the command each valid
 * line becomes, hidden flags, the program name in usage lines, and the TOOL value parser. Each
 * case puts a program path in front via `argv_of`, because `parse_cli` treats `args[0]` as the
 * program. Texts are compared through `plain_text()`, so styling is ignored. Table tests wrap each
 * case in `SCOPED_TRACE` so a failure names its command line.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv_version.h"

namespace {

// Inserts a full path as `argv[0]`; usage lines then show only its file name, kiv.
std::vector<std::string> argv_of(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/local/bin/kiv");
  return words;
}

// When the line parses, it records a failure and returns a default `ParserExit` instead of
// aborting, so the table loop goes on and reports every other case too.
ParserExit exit_of(const std::vector<std::string>& words) {
  auto args = argv_of(words);
  auto parsed = parse_cli(args);
  if (!std::holds_alternative<ParserExit>(parsed)) {
    ADD_FAILURE() << "parsed, but expected the parser to exit";
    return {};
  }
  return std::get<ParserExit>(parsed);
}

// Joins with single spaces for the trace label; an empty list gives "", so the trace reads "kiv ".
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The `help` line comes from the parser, not `kCommands`, and hidden update flags are absent. Long
// about texts are printed unwrapped on one line.
const char kTopHelp[] =
    "Usage: kiv <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  pair     Link this machine using the code from Account > Set up a coding tool in the Velmora web app\n"
    "  token    Start the local proxy if needed and print this machine's key for it. Coding tools run this\n"
    "  proxy    Run the local proxy in the foreground. `kiv token` starts it in the background\n"
    "  status   Show whether this machine is paired, and the plan. Never prints secrets\n"
    "  unpair   Remove this device from the account and delete its key and config\n"
    "  service  Run the local proxy at login, for tools that can't run `kiv token` (macOS and Linux)\n"
    "  setup    Print the config a coding tool needs and where the Velmora skill goes, or write both with "
    "--apply\n"
    "  update   Install the latest signed kiv release, if it's newer. Release builds also do this daily on "
    "their own; KIV_AUTO_UPDATE=0 turns that off\n"
    "  help     Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

// Option help lines are padded to one column set by the longest entry, and `-h, --help` shares
// that column.
const char kPairHelp[] =
    "Link this machine using the code from Account > Set up a coding tool in the Velmora web app\n"
    "\n"
    "Usage: kiv pair [OPTIONS] <CODE>\n"
    "\n"
    "Arguments:\n"
    "  <CODE>  The 8-character pairing code (dashes and case don't matter)\n"
    "\n"
    "Options:\n"
    "      --relay <RELAY>  Relay URL [env: KIV_RELAY_URL] [default: this release's relay]\n"
    "      --api <API>      Model API URL [env: KIV_API_URL] [default: this release's model API]\n"
    "      --app <APP>      Velmora web app URL, which kiv opens if this device's link is removed "
    "[env: KIV_APP_URL] [default: app.<domain> for a relay at relay.<domain>]\n"
    "      --name <NAME>    Name shown in the web app's device list [default: kiv on <hostname>]\n"
    "  -h, --help           Print help\n";

const char kServiceHelp[] =
    "Run the local proxy at login, for tools that can't run `kiv token` (macOS and Linux)\n"
    "\n"
    "Usage: kiv service <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  install    Install the login service and start the proxy with it. Safe to run again\n"
    "  uninstall  Stop the login service and remove it\n"
    "  status     Show whether the login service is installed and the proxy is running\n"
    "  help       Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

const char kUpdateHelp[] =
    "Install the latest signed kiv release, if it's newer. Release builds also do this daily on their own; "
    "KIV_AUTO_UPDATE=0 turns that off\n"
    "\n"
    "Usage: kiv update\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// `-h` gives this short form, with TOOL's values listed inline on one line.
const char kSetupShortHelp[] =
    "Print the config a coding tool needs and where the Velmora skill goes, or write both with --apply\n"
    "\n"
    "Usage: kiv setup [OPTIONS] <TOOL>\n"
    "\n"
    "Arguments:\n"
    "  <TOOL>  [possible values: claude-code, codex, opencode, omp, hermes, other]\n"
    "\n"
    "Options:\n"
    "      --apply  Write the config, backing up any file it changes\n"
    "      --undo   Put the tool's config back as it was before --apply, and remove kiv's files\n"
    "  -h, --help   Print help (see more with '--help')\n";

// `--help` and `help setup` give the long form, one value per line. Only `other` has help text, so
// only it shows a description.
const char kSetupLongHelp[] =
    "Print the config a coding tool needs and where the Velmora skill goes, or write both with --apply\n"
    "\n"
    "Usage: kiv setup [OPTIONS] <TOOL>\n"
    "\n"
    "Arguments:\n"
    "  <TOOL>\n"
    "          Possible values:\n"
    "          - claude-code\n"
    "          - codex\n"
    "          - opencode\n"
    "          - omp\n"
    "          - hermes\n"
    "          - other:       Any other harness: prints the settings to copy in, and writes nothing\n"
    "\n"
    "Options:\n"
    "      --apply\n"
    "          Write the config, backing up any file it changes\n"
    "\n"
    "      --undo\n"
    "          Put the tool's config back as it was before --apply, and remove kiv's files\n"
    "\n"
    "  -h, --help\n"
    "          Print help (see a summary with '-h')\n";

// A near miss of a value adds a tip naming the closest one; `kToolUnknown` shows that a value far
// from all of them gets no tip.
const char kToolTypo[] =
    "error: invalid value 'claud-code' for '<TOOL>'\n"
    "  [possible values: claude-code, codex, opencode, omp, hermes, other]\n"
    "\n"
    "  tip: a similar value exists: 'claude-code'\n"
    "\n"
    "For more information, try '--help'.\n";

const char kToolUnknown[] =
    "error: invalid value 'vim' for '<TOOL>'\n"
    "  [possible values: claude-code, codex, opencode, omp, hermes, other]\n"
    "\n"
    "For more information, try '--help'.\n";

// The usage in a conflict error shows the argument given first plus the required TOOL, not the
// full `[OPTIONS]` usage.
const char kUndoWithApply[] =
    "error: the argument '--undo' cannot be used with '--apply'\n"
    "\n"
    "Usage: kiv setup --undo <TOOL>\n"
    "\n"
    "For more information, try '--help'.\n";

// Hidden flags stay out even of the usage line of an error about them, so it reads just `kiv
// update`.
const char kAutoWithRefresh[] =
    "error: the argument '--auto' cannot be used with '--refresh'\n"
    "\n"
    "Usage: kiv update\n"
    "\n"
    "For more information, try '--help'.\n";

const char kUnknownCommand[] =
    "error: unrecognized subcommand 'frobnicate'\n"
    "\n"
    "Usage: kiv <COMMAND>\n"
    "\n"
    "For more information, try '--help'.\n";

// A near miss of a subcommand gets a tip, placed above the usage line.
const char kCommandTypo[] =
    "error: unrecognized subcommand 'toekn'\n"
    "\n"
    "  tip: a similar subcommand exists: 'token'\n"
    "\n"
    "Usage: kiv <COMMAND>\n"
    "\n"
    "For more information, try '--help'.\n";

// The usage here lists only the required positional, without `[OPTIONS]`.
const char kMissingCode[] =
    "error: the following required arguments were not provided:\n"
    "  <CODE>\n"
    "\n"
    "Usage: kiv pair <CODE>\n"
    "\n"
    "For more information, try '--help'.\n";

// A missing option value has no usage line, only the error and the `--help` hint.
const char kMissingValue[] =
    "error: a value is required for '--relay <RELAY>' but none was supplied\n"
    "\n"
    "For more information, try '--help'.\n";

// `token` takes no arguments, so any extra word is unexpected, and the usage is just `kiv token`.
const char kExtraArgument[] =
    "error: unexpected argument 'now' found\n"
    "\n"
    "Usage: kiv token\n"
    "\n"
    "For more information, try '--help'.\n";

const char kFlagTypo[] =
    "error: unexpected argument '--aply' found\n"
    "\n"
    "  tip: a similar argument exists: '--apply'\n"
    "\n"
    "Usage: kiv setup --apply <TOOL>\n"
    "\n"
    "For more information, try '--help'.\n";

// A word too many and an unknown short flag show the help's usage, not the arguments given.
const char kExtraPositional[] =
    "error: unexpected argument 'b' found\n"
    "\n"
    "Usage: kiv pair [OPTIONS] <CODE>\n"
    "\n"
    "For more information, try '--help'.\n";

const char kUnknownShortFlag[] =
    "error: unexpected argument '-x' found\n"
    "\n"
    "  tip: to pass '-x' as a value, use '-- -x'\n"
    "\n"
    "Usage: kiv setup [OPTIONS] <TOOL>\n"
    "\n"
    "For more information, try '--help'.\n";

// A flag-shaped word where a positional is still expected gets the `--` tip and the full usage.
const char kUnknownFlagBeforeValue[] =
    "error: unexpected argument '--force' found\n"
    "\n"
    "  tip: to pass '--force' as a value, use '-- --force'\n"
    "\n"
    "Usage: kiv pair [OPTIONS] <CODE>\n"
    "\n"
    "For more information, try '--help'.\n";

// `status` is the exit code, `to_stderr` selects the stream, and `text` is the exact plain output
// expected.
struct ExitCase {
  std::vector<std::string> words;
  std::uint8_t status;
  bool to_stderr;
  std::string text;
};

// Explicitly asked help and version exit 0 on stdout. Errors, and help shown because a subcommand
// is missing (kiv alone, kiv service), exit 2 on stderr.
TEST(ParseCli, HelpVersionAndErrorsPrintTheirTextAndStatus) {
  const ExitCase cases[] = {
      {{}, 2, true, kTopHelp},
      {{"--help"}, 0, false, kTopHelp},
      {{"-h"}, 0, false, kTopHelp},
      {{"help"}, 0, false, kTopHelp},
      {{"--version"}, 0, false, "kiv " KIV_VERSION "\n"},
      {{"-V"}, 0, false, "kiv " KIV_VERSION "\n"},
      {{"help", "pair"}, 0, false, kPairHelp},
      {{"pair", "--help"}, 0, false, kPairHelp},
      {{"service"}, 2, true, kServiceHelp},
      {{"service", "--help"}, 0, false, kServiceHelp},
      {{"help", "service"}, 0, false, kServiceHelp},
      {{"update", "--help"}, 0, false, kUpdateHelp},
      {{"setup", "-h"}, 0, false, kSetupShortHelp},
      {{"setup", "--help"}, 0, false, kSetupLongHelp},
      {{"help", "setup"}, 0, false, kSetupLongHelp},
      {{"setup", "claud-code"}, 2, true, kToolTypo},
      {{"setup", "vim"}, 2, true, kToolUnknown},
      {{"setup", "codex", "--undo", "--apply"}, 2, true, kUndoWithApply},
      {{"update", "--auto", "--refresh"}, 2, true, kAutoWithRefresh},
      {{"frobnicate"}, 2, true, kUnknownCommand},
      {{"toekn"}, 2, true, kCommandTypo},
      {{"pair"}, 2, true, kMissingCode},
      {{"pair", "abc", "--relay"}, 2, true, kMissingValue},
      {{"token", "now"}, 2, true, kExtraArgument},
      {{"setup", "codex", "--aply"}, 2, true, kFlagTypo},
      {{"pair", "--force"}, 2, true, kUnknownFlagBeforeValue},
      {{"pair", "a", "b"}, 2, true, kExtraPositional},
      {{"setup", "codex", "--apply", "-x"}, 2, true, kUnknownShortFlag},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE("kiv " + join(c.words));
    ParserExit exit = exit_of(c.words);
    EXPECT_EQ(exit.status, c.status);
    EXPECT_EQ(exit.to_stderr, c.to_stderr);
    EXPECT_EQ(exit.text.plain_text(), c.text);
  }
}

// Each fragment must appear somewhere in the error text; order and layout are left to the exact
// table.
struct FragmentCase {
  std::vector<std::string> words;
  std::vector<std::string> fragments;
};

// Errors whose exact layout the table above already pins; here what each must say.
TEST(ParseCli, SyntaxErrorsNameTheOffendingArgument) {
  // Among these: `--apply=yes` on a flag is refused, a repeated flag or option is an error, and a
  // global-looking flag such as `--verbose` or `--version` after a subcommand is unknown. A word
  // after `--` is never read as a subcommand.
  const FragmentCase cases[] = {
      // Letter case matters: the value is refused, with the lower-case one offered.
      {{"setup", "Claude-Code"},
       {"error: invalid value 'Claude-Code' for '<TOOL>'", "tip: a similar value exists: 'claude-code'"}},
      // The first of an excluded pair given is the one named first.
      {{"setup", "codex", "--apply", "--undo"},
       {"error: the argument '--apply' cannot be used with '--undo'", "Usage: kiv setup --apply <TOOL>"}},
      {{"update", "--refresh", "--auto"}, {"error: the argument '--refresh' cannot be used with '--auto'"}},
      {{"setup", "--undo", "--apply"}, {"error: the argument '--undo' cannot be used with '--apply'"}},
      {{"service", "restart"}, {"error: unrecognized subcommand 'restart'", "Usage: kiv service <COMMAND>"}},
      {{"service", "instal"}, {"tip: some similar subcommands exist: 'uninstall', 'install'"}},
      {{"help", "nosuch"}, {"error: unrecognized subcommand 'nosuch'", "Usage: kiv <COMMAND>"}},
      {{"pair", "a", "--relay", "x", "--relay", "y"},
       {"error: the argument '--relay <RELAY>' cannot be used multiple times"}},
      {{"setup", "codex", "--apply", "--apply"}, {"error: the argument '--apply' cannot be used multiple times"}},
      {{"setup", "codex", "--apply=yes"}, {"error: unexpected value 'yes' for '--apply' found; no more were expected"}},
      // An option's value may not look like a flag; "--" lets one through.
      {{"pair", "abc", "--relay", "--api"}, {"error: a value is required for '--relay <RELAY>'"}},
      {{"pair", "-x"}, {"error: unexpected argument '-x' found", "tip: to pass '-x' as a value, use '-- -x'"}},
      {{"status", "-\xc3\xa9h"}, {"error: unexpected argument '-\xc3\xa9' found"}},
      {{"pair", "a", "b"}, {"error: unexpected argument 'b' found"}},
      {{"--verbose"}, {"error: unexpected argument '--verbose' found", "Usage: kiv <COMMAND>"}},
      {{"--relay", "x", "pair"}, {"tip: 'pair --relay' exists"}},
      {{"pair", "--version"}, {"error: unexpected argument '--version' found"}},
      {{"setup", std::string("\xff\xfe")}, {"error: invalid UTF-8 was detected in one or more arguments"}},
      {{"--", "pair"}, {"tip: subcommand 'pair' exists; to use it, remove the '--' before it"}},
  };
  for (const FragmentCase& c : cases) {
    SCOPED_TRACE("kiv " + join(c.words));
    ParserExit exit = exit_of(c.words);
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.to_stderr);
    const std::string text = exit.text.plain_text();
    // Every syntax error starts with "error: " and ends with the `--help` hint after a blank line.
    EXPECT_TRUE(text.starts_with("error: ")) << text;
    EXPECT_TRUE(text.ends_with("\n\nFor more information, try '--help'.\n")) << text;
    for (const std::string& fragment : c.fragments) EXPECT_NE(text.find(fragment), std::string::npos) << text;
  }
}

// `expected` is compared with the variant's defaulted `==`, so the alternative and every field
// must match.
struct ParseCase {
  std::vector<std::string> words;
  CliCommand expected;
};

TEST(ParseCli, CommandLinesBecomeTheirCommand) {
  // `--relay=` gives an empty string, not an absent value; `--` lets a dash-led code through; a
  // lone `-` is accepted as a value, unlike `--api`. Options may come before or after the
  // positional, and in `--name=` or separate-word form.
  const ParseCase cases[] = {
      {{"pair", "abc-def-gh"}, PairArgs{"abc-def-gh", {}, {}, {}, {}}},
      {{"pair", "--relay", "https://r", "CODE1234", "--api=https://a", "--app", "https://w", "--name", "my box"},
       PairArgs{"CODE1234", "https://r", "https://a", "https://w", "my box"}},
      {{"pair", "--relay=", "x"}, PairArgs{"x", "", {}, {}, {}}},
      {{"pair", "--", "-abc"}, PairArgs{"-abc", {}, {}, {}, {}}},
      {{"pair", "abc", "--relay", "-"}, PairArgs{"abc", "-", {}, {}, {}}},
      {{"token"}, TokenArgs{}},
      {{"proxy"}, ProxyArgs{}},
      {{"status"}, StatusArgs{}},
      {{"unpair"}, UnpairArgs{}},
      {{"service", "install"}, ServiceArgs{ServiceAction::Install}},
      {{"service", "uninstall"}, ServiceArgs{ServiceAction::Uninstall}},
      {{"service", "status"}, ServiceArgs{ServiceAction::Status}},
      {{"setup", "claude-code"}, SetupArgs{Harness::ClaudeCode, false, false}},
      {{"setup", "other", "--apply"}, SetupArgs{Harness::Other, true, false}},
      {{"setup", "--undo", "hermes"}, SetupArgs{Harness::Hermes, false, true}},
      {{"setup", "opencode"}, SetupArgs{Harness::OpenCode, false, false}},
      {{"setup", "omp"}, SetupArgs{Harness::Omp, false, false}},
      {{"setup", "codex"}, SetupArgs{Harness::Codex, false, false}},
      {{"update"}, UpdateArgs{false, false}},
      {{"update", "--auto"}, UpdateArgs{true, false}},
      {{"update", "--refresh"}, UpdateArgs{false, true}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE("kiv " + join(c.words));
    auto args = argv_of(c.words);
    auto parsed = parse_cli(args);
    // A refused line prints its `ParserExit` text, so the failure shows why it was refused.
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << std::get<ParserExit>(parsed).text.plain_text();
    EXPECT_TRUE(std::get<Cli>(parsed).command == c.expected);
  }
}

// Checks every route to the update help plus the top-level help, since any of them could list the
// hidden flags.
TEST(ParseCli, HiddenFlagsAreNeverShown) {
  for (const auto& words :
       std::vector<std::vector<std::string>>{{"update", "--help"}, {"help", "update"}, {"update", "-h"}, {"--help"}}) {
    SCOPED_TRACE("kiv " + join(words));
    const std::string text = exit_of(words).text.plain_text();
    EXPECT_EQ(text.find("--auto"), std::string::npos) << text;
    EXPECT_EQ(text.find("--refresh"), std::string::npos) << text;
  }
}

// Only the file name of `argv[0]` appears in usage, with its directory dropped; an empty `argv[0]`
// falls back to kiv. `setup` without TOOL is used because its error prints a usage line.
TEST(ParseCli, UsageLinesUseTheProgramsFileName) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/tools/kiv-beta", "Usage: kiv-beta setup <TOOL>"},
      {"./kiv", "Usage: kiv setup <TOOL>"},
      {"", "Usage: kiv setup <TOOL>"},
  };
  for (const auto& [argv0, usage] : cases) {
    SCOPED_TRACE(argv0);
    std::vector<std::string> args{argv0, "setup"};
    auto parsed = parse_cli(args);
    ASSERT_TRUE(std::holds_alternative<ParserExit>(parsed));
    EXPECT_NE(std::get<ParserExit>(parsed).text.plain_text().find(usage + "\n"), std::string::npos);
  }
  // The version names the program, not the file.
  std::vector<std::string> args{"/opt/tools/kiv-beta", "--version"};
  EXPECT_EQ(std::get<ParserExit>(parse_cli(args)).text.plain_text(), "kiv " KIV_VERSION "\n");
}

// An empty list, without even `argv[0]`, gives the top help with status 2, the same as `kiv`
// alone.
TEST(ParseCli, NoArgumentsAtAllShowsTheHelp) {
  std::vector<std::string> none;
  auto parsed = parse_cli(none);
  ASSERT_TRUE(std::holds_alternative<ParserExit>(parsed));
  EXPECT_EQ(std::get<ParserExit>(parsed).status, 2);
  EXPECT_EQ(std::get<ParserExit>(parsed).text.plain_text(), kTopHelp);
}

// Neither case nor surrounding spaces are normalised. The loop checks that each harness maps back
// to its own table value.
TEST(ParseSetupTool, MatchesExactlyAndCaseSensitively) {
  EXPECT_EQ(parse_setup_tool("claude-code"), Harness::ClaudeCode);
  EXPECT_EQ(parse_setup_tool("other"), Harness::Other);
  EXPECT_EQ(parse_setup_tool("Codex"), std::nullopt);
  EXPECT_EQ(parse_setup_tool(" codex"), std::nullopt);
  EXPECT_EQ(parse_setup_tool(""), std::nullopt);
  for (const HarnessValue& v : kHarnessValues) EXPECT_EQ(harness_value(v.harness), v.value);
}

}  // namespace
