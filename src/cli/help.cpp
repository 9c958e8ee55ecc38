/*
 * Builds the usage lines and help pages of the command-line parser from the command tree, as
 * StyledText. level_args gives the order in which a level lists its arguments: the command's own
 * first, then -h/--help, then -V/--version. Both the help pages and the parser's lookups and
 * suggestions read that list. render_help lays out the about text, the usage line, and the
 * Commands, Arguments and Options sections. It uses the long layout only when some visible
 * argument has a possible value with its own help; otherwise -h and --help print the same page.
 * Column widths are counted in UTF-8 characters, so names that are not ASCII still line up.
 */
#include "cli/help.h"

#include <algorithm>

#include "proto/utf8.h"

namespace {

// The indent of long-help text under its argument: kTab (two blanks) plus eight, ten blanks in
// all.
constexpr std::string_view kNextLineIndent = "          ";  // tab + eight blanks

}  // namespace

// Help text on the argument itself does not count here; only a possible value with its own help
// makes a long form worth printing.
static bool long_help_exists(const CommandSpec& spec) {
  for (const ArgSpec& arg : spec.args) {
    if (arg.hidden) continue;
    for (const PossibleValue& value : arg.values) {
      if (!value.help.empty()) return true;
    }
  }
  return false;
}

// The help flag's wording depends on whether a long form exists. If it does, -h shows "see more
// with '--help'" and --help shows "see a summary with '-h'"; if not, both show "Print help". The
// command's own arguments have short_name 0.
std::vector<ArgView> level_args(const Level& level, bool use_long) {
  std::vector<ArgView> out;
  for (const ArgSpec& arg : level.spec->args) out.push_back({&arg, 0, arg.help});
  if (level.has_help_flag()) {
    std::string_view help = "Print help";
    if (long_help_exists(*level.spec)) {
      help = use_long ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
    }
    out.push_back({&kHelpFlag, 'h', help});
  }
  if (level.has_version_flag()) out.push_back({&kVersionFlag, 'V', kVersionFlag.help});
  return out;
}

// The search runs over level_args, so --help and --version are found, but only on levels that have
// them. Positionals are skipped, so a positional's id can't be typed as --id.
const ArgSpec* find_long(const Level& level, std::string_view name) {
  for (const ArgView& view : level_args(level, false)) {
    if (view.spec->kind != ArgKind::Positional && view.spec->id == name) return view.spec;
  }
  return nullptr;
}

std::vector<const ArgSpec*> positionals(const Level& level) {
  std::vector<const ArgSpec*> out;
  for (const ArgSpec& arg : level.spec->args) {
    if (arg.kind == ArgKind::Positional) out.push_back(&arg);
  }
  return out;
}

// Real subcommands are checked first, so a subcommand that is itself named "help" would shadow the
// added one.
const CommandSpec* find_subcommand(const CommandSpec& spec, std::string_view name) {
  for (const CommandSpec& sub : spec.subcommands) {
    if (sub.name == name) return &sub;
  }
  if (!spec.subcommands.empty() && name == kHelpCommand.name) return &kHelpCommand;
  return nullptr;
}

// A child level is never the root, so it never gets -V. The added help command is recognised by
// its address, not its name. Example: parent "kiv service" plus sub "install" gives "kiv service
// install".
Level child_level(const Level& parent, const CommandSpec& sub) {
  return Level{&sub, parent.bin_name + " " + std::string(sub.name), false, &sub == &kHelpCommand};
}

// "<CODE>" when required, "[CODE]" otherwise. Under the added help command a trailing "..." is
// added, because COMMAND repeats there, as in "[COMMAND]...".
static std::string positional_text(const Level& level, const ArgSpec& arg, bool required) {
  std::string text = required ? "<" + std::string(arg.value_name) + ">" : "[" + std::string(arg.value_name) + "]";
  if (level.is_help_command) text += "...";
  return text;
}

// No short form appears here; write_args_section puts "-h, " or four blanks in front.
StyledText arg_display(const Level& level, const ArgSpec& arg) {
  StyledText out;
  if (arg.kind == ArgKind::Positional) {
    out.add(Style::Placeholder, positional_text(level, arg, arg.required));
    return out;
  }
  out.add(Style::Literal, "--" + std::string(arg.id));
  if (arg.kind == ArgKind::Option) out.add(Style::Placeholder, " <" + std::string(arg.value_name) + ">");
  return out;
}

// Styles add nothing to the width; only the plain text's UTF-8 characters are counted.
static std::size_t width(const StyledText& text) { return utf8_length(text.plain_text()); }

static std::string blanks(std::size_t n) { return std::string(n, ' '); }

// Only the command's own visible non-positionals count, so a command whose only options are
// -h/--help shows no [OPTIONS] tag.
static bool needs_options_tag(const Level& level) {
  for (const ArgSpec& arg : level.spec->args) {
    if (arg.kind != ArgKind::Positional && !arg.hidden) return true;
  }
  return false;
}

StyledText help_usage(const Level& level) {
  StyledText out;
  out.add(Style::Literal, level.bin_name);
  if (needs_options_tag(level)) out.add(Style::Placeholder, " [OPTIONS]");
  for (const ArgSpec* arg : positionals(level)) {
    if (arg->hidden) continue;
    out.plain(" ").add(Style::Placeholder, positional_text(level, *arg, arg->required));
  }
  if (level.has_subcommands()) out.add(Style::Placeholder, " <COMMAND>");
  return out;
}

// The usage of an error: the required arguments and those already given.
StyledText smart_usage(const Level& level, const std::vector<std::string>& used) {
  // Nothing given yet: the error usage is the same as the help's.
  if (used.empty()) return help_usage(level);
  // `shown` holds no duplicates and no hidden arguments. Required arguments come first in
  // declaration order, then the given ones in the order they were used.
  std::vector<const ArgSpec*> shown;
  auto add = [&](const ArgSpec* arg) {
    if (arg && !arg->hidden && std::find(shown.begin(), shown.end(), arg) == shown.end()) shown.push_back(arg);
  };
  for (const ArgSpec& arg : level.spec->args) {
    if (arg.required) add(&arg);
  }
  for (const std::string& id : used) {
    for (const ArgSpec& arg : level.spec->args) {
      if (arg.id == id) add(&arg);
    }
  }
  StyledText out;
  out.add(Style::Literal, level.bin_name);
  for (const ArgSpec* arg : shown) {
    if (arg->kind != ArgKind::Positional) out.plain(" ").append(arg_display(level, *arg));
  }
  // Positionals follow in declaration order, whenever they were given, and always in angle
  // brackets, even optional ones.
  for (const ArgSpec& arg : level.spec->args) {
    if (arg.kind == ArgKind::Positional && std::find(shown.begin(), shown.end(), &arg) != shown.end()) {
      out.plain(" ").add(Style::Placeholder, positional_text(level, arg, true));
    }
  }
  if (level.has_subcommands()) out.add(Style::Placeholder, " <COMMAND>");
  return out;
}

StyledText titled(StyledText usage) {
  StyledText out;
  out.add(Style::Header, "Usage:").plain(" ").append(usage);
  return out;
}

// For values a and b this gives "[possible values: a, b]".
static std::string possible_values_note(const ArgSpec& arg) {
  std::string note = "[possible values: ";
  for (std::size_t i = 0; i < arg.values.size(); ++i) {
    if (i) note += ", ";
    note += arg.values[i].name;
  }
  return note + "]";
}

// The one-per-line list is used only in the long form, and only when at least one value has its
// own help.
static bool uses_long_values(const ArgSpec& arg, bool use_long) {
  if (!use_long) return false;
  return std::any_of(arg.values.begin(), arg.values.end(), [](const PossibleValue& v) { return !v.help.empty(); });
}

// The long form of an argument's help: on its own line, then the possible values one per line.
static void write_long_arg_help(StyledText& out, const ArgView& view) {
  out.plain("\n").plain(kNextLineIndent);
  out.plain(view.help);
  if (!uses_long_values(*view.spec, true)) {
    if (!view.spec->values.empty()) {
      if (!view.help.empty()) out.plain("\n\n").plain(kNextLineIndent);
      out.plain(possible_values_note(*view.spec));
    }
    return;
  }
  // `longest` pads after each colon so the value helps line up. With names "ab" and "abcd", "ab"
  // gets two extra blanks before its help.
  std::size_t longest = 0;
  for (const PossibleValue& v : view.spec->values) longest = std::max(longest, v.name.size());
  if (!view.help.empty()) out.plain("\n\n").plain(kNextLineIndent);
  out.plain("Possible values:");
  for (const PossibleValue& v : view.spec->values) {
    out.plain("\n").plain(kNextLineIndent).plain("- ").add(Style::Literal, v.name);
    if (!v.help.empty()) out.plain(": ").plain(blanks(longest - v.name.size())).plain(v.help);
  }
}

// In the short form each help starts at `longest` plus two. With "--apply" (7) and "--relay
// <RELAY>" (15), "--apply" gets 15 + 2 - 7 = 10 blanks. The "-h, " prefix or its four blanks has
// the same width on every non-positional, so leaving it out of `longest` keeps the columns
// aligned.
static void write_args_section(StyledText& out, const Level& level, const std::vector<ArgView>& args, bool use_long) {
  std::size_t longest = 0;
  for (const ArgView& view : args) longest = std::max(longest, width(arg_display(level, *view.spec)));
  for (std::size_t i = 0; i < args.size(); ++i) {
    const ArgView& view = args[i];
    // The long form puts a blank line between arguments; the short form puts each on its own line.
    if (i) out.plain(use_long ? "\n\n" : "\n");
    out.plain(kTab);
    StyledText display = arg_display(level, *view.spec);
    if (view.spec->kind != ArgKind::Positional) {
      if (view.short_name) {
        out.add(Style::Literal, std::string("-") + view.short_name).plain(", ");
      } else {
        out.plain("    ");
      }
    }
    out.append(display);
    if (use_long) {
      write_long_arg_help(out, view);
      continue;
    }
    out.plain(blanks(longest + kTab.size() - width(display)));
    out.plain(view.help);
    if (!view.spec->values.empty()) {
      if (!view.help.empty()) out.plain(" ");
      out.plain(possible_values_note(*view.spec));
    }
  }
}

// The added help command always comes last, and its name also counts toward the column width.
static void write_commands_section(StyledText& out, const CommandSpec& spec) {
  std::vector<const CommandSpec*> subs;
  for (const CommandSpec& sub : spec.subcommands) subs.push_back(&sub);
  subs.push_back(&kHelpCommand);
  std::size_t longest = 0;
  for (const CommandSpec* sub : subs) longest = std::max(longest, sub->name.size());
  for (std::size_t i = 0; i < subs.size(); ++i) {
    if (i) out.plain("\n");
    out.plain(kTab).add(Style::Literal, subs[i]->name);
    out.plain(blanks(longest + kTab.size() - subs[i]->name.size())).plain(subs[i]->about);
  }
}

// The long form is used only where it would differ, so --help on a level without value help prints
// the short page.
StyledText render_help(const Level& level, bool requested_long) {
  const bool use_long = requested_long && long_help_exists(*level.spec);
  StyledText out;
  if (!level.spec->about.empty()) out.plain(level.spec->about).plain("\n\n");
  out.add(Style::Header, "Usage:").plain(" ").append(help_usage(level));

  std::vector<ArgView> pos, opts;
  // use_long is passed down so the help flag's own wording matches the form being printed. Hidden
  // arguments are dropped from the listing only after that.
  for (const ArgView& view : level_args(level, use_long)) {
    if (view.spec->hidden) continue;
    (view.spec->kind == ArgKind::Positional ? pos : opts).push_back(view);
  }
  if (level.has_subcommands()) {
    out.plain("\n\n").add(Style::Header, "Commands:").plain("\n");
    write_commands_section(out, *level.spec);
  }
  if (!pos.empty()) {
    out.plain("\n\n").add(Style::Header, "Arguments:").plain("\n");
    write_args_section(out, level, pos, use_long);
  }
  if (!opts.empty()) {
    out.plain("\n\n").add(Style::Header, "Options:").plain("\n");
    write_args_section(out, level, opts, use_long);
  }
  // Whatever the last section leaves at its end is trimmed, and the page then ends with one
  // newline.
  out.trim_end();
  out.plain("\n");
  return out;
}
