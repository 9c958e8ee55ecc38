/*
 * Parses the command line against a tree of CommandSpec. It returns either the matches, meaning
 * the subcommand path with its values and flags, or a ParserExit holding a status, the stream to
 * use and the text to print. Parser walks the words once and sorts each into "--", a long
 * argument, a short flag, a subcommand or a positional. Entering a subcommand first validates the
 * level being left, then resets the state kept for each level. An option takes its value as
 * "--x=v" or from the next word, and `pending_` carries it between steps. Every error renders as
 * an "error:" line, optional similar-name and tip lines, and usually a usage line, and exits with
 * status 2.
 */
#include "cli/parser.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "cli/help.h"
#include "cli/suggest.h"
#include "platform/command_runner.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "proto/utf8.h"
#include "text.h"

namespace {

// When asked for, help goes to standard output with status 0. A command with subcommands that is
// given none gets its help on standard error with status 2.
ParserExit help_exit(const Level& level, bool use_long, bool to_stderr, std::uint8_t status) {
  return ParserExit{status, to_stderr, render_help(level, use_long)};
}

// similar_kind only names what `similar` lists, in the singular; error_exit adds the "s" itself
// when there are several.
struct ParseError {
  StyledText message{};             // the text after "error: "
  std::string_view similar_kind{};  // "subcommand", "argument" or "value"
  std::vector<std::string> similar{};
  std::vector<StyledText> tips{};
  std::optional<StyledText> usage{};
};

// The similar-name line follows a blank line. Tips follow directly after it when it exists; when
// it doesn't, a blank line goes before the first tip.
ParserExit error_exit(const Level& level, const ParseError& error) {
  StyledText out;
  out.add(Style::Error, "error:").plain(" ").append(error.message);
  if (!error.similar.empty()) {
    out.plain("\n\n").plain(kTab).add(Style::Valid, "tip:");
    out.plain(error.similar.size() == 1 ? " a similar " + std::string(error.similar_kind) + " exists: "
                                        : " some similar " + std::string(error.similar_kind) + "s exist: ");
    for (std::size_t i = 0; i < error.similar.size(); ++i) {
      if (i) out.plain(", ");
      out.plain("'").add(Style::Valid, error.similar[i]).plain("'");
    }
  }
  if (!error.tips.empty() && error.similar.empty()) out.plain("\n");
  for (const StyledText& tip : error.tips) {
    out.plain("\n").plain(kTab).add(Style::Valid, "tip:").plain(" ").append(tip);
  }
  if (error.usage) out.plain("\n\n").append(*error.usage);
  // The added help command has no -h/--help, so its errors end without the "--help" pointer.
  if (level.has_help_flag()) {
    out.plain("\n\nFor more information, try '").add(Style::Literal, "--help").plain("'.\n");
  } else {
    out.plain("\n");
  }
  return ParserExit{2, true, std::move(out)};
}

// utf8_lossy lets arguments that are not valid UTF-8 still be quoted in the message.
StyledText quoted(Style style, std::string_view text) {
  StyledText out;
  out.plain("'").add(style, utf8_lossy(text)).plain("'");
  return out;
}

StyledText message(std::string_view before, const StyledText& middle, std::string_view after = {}) {
  StyledText out;
  out.plain(before).append(middle).plain(after);
  return out;
}

// "to pass '--x' as a value, use '-- --x'"
StyledText trailing_tip(std::string_view arg) {
  std::string shown = utf8_lossy(arg);
  StyledText tip;
  tip.plain("to pass '").add(Style::Invalid, shown).plain("' as a value, use '");
  tip.add(Style::Valid, "-- " + shown).plain("'");
  return tip;
}

// The added help command is always offered as a candidate, since every level that reaches this has
// subcommands.
std::vector<std::string_view> subcommand_names(const CommandSpec& spec) {
  std::vector<std::string_view> names;
  for (const CommandSpec& sub : spec.subcommands) names.push_back(sub.name);
  names.push_back(kHelpCommand.name);
  return names;
}

// Built through level_args, so --help and --version can also be suggested where the level has
// them.
std::vector<std::string_view> long_names(const Level& level) {
  std::vector<std::string_view> names;
  for (const ArgView& view : level_args(level, false)) {
    if (view.spec->kind != ArgKind::Positional) names.push_back(view.spec->id);
  }
  return names;
}

class Parser {
 public:
  // The usage name is the file name of args[0], for example "/usr/local/bin/kiv" gives "kiv". The
  // root's own name is kept when args[0] is missing, has no file name, or is not valid UTF-8.
  Parser(const CommandSpec& root, std::span<const std::string> args) : args_(args) {
    std::string bin(root.name);
    if (!args.empty()) {
      std::string file = path_text(path_from_utf8(args[0]).filename());
      if (!file.empty() && is_valid_utf8(file)) bin = file;
    }
    level_ = Level{&root, bin, true, false};
  }

  std::variant<Matches, ParserExit> run() {
    // pos_ is a member so that help_subcommand and suggestion_in_subcommand can look at the words
    // after the current one; parsing starts after the program path.
    for (pos_ = 1; pos_ < args_.size(); ++pos_) {
      if (auto exit = step(args_[pos_])) return std::move(*exit);
    }
    // An option that is the last word, as in "kiv pair --relay", is left pending and reported as
    // missing its value.
    if (pending_) return *empty_value(*pending_);
    // A command with subcommands given none (a bare `kiv`, `kiv service`) shows its help.
    if (level_.has_subcommands()) return help_exit(level_, false, true, 2);
    // Only the innermost level is validated here; the levels left earlier were validated in
    // subcommand() as they were left.
    if (auto exit = validate()) return std::move(*exit);
    return std::move(matches_);
  }

 private:
  std::optional<ParserExit> step(const std::string& arg) {
    // A pending option takes the next word unless it looks like a flag. So "--relay -" takes "-"
    // as the value, but "--relay -x" and "--relay --" both fail with a missing value.
    if (pending_) {
      if (trailing_ || !looks_like_flag(arg)) return take_value(*std::exchange(pending_, nullptr), arg);
      return empty_value(*std::exchange(pending_, nullptr));
    }
    // Only the first "--" switches to trailing mode; any later "--" is taken as a word.
    if (!trailing_ && arg == "--") {
      trailing_ = true;
      return std::nullopt;
    }
    if (!trailing_ && arg.starts_with("--")) return long_arg(arg);
    if (!trailing_ && looks_like_flag(arg)) return short_args(arg);
    return word(arg);
  }

  // A lone "-" is not a flag, so it can be a positional or an option value.
  static bool looks_like_flag(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

  std::optional<ParserExit> long_arg(std::string_view arg) {
    std::string_view body = arg.substr(2);
    std::optional<std::string_view> attached;
    // The split happens at the first '=', so the value may contain '=' and may be empty:
    // "--relay=" gives an empty value.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      attached = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    const ArgSpec* spec = find_long(level_, body);
    if (!spec) return unknown_long(body);
    if (spec->kind == ArgKind::Option) {
      if (attached) return take_value(*spec, *attached);
      pending_ = spec;
      return std::nullopt;
    }
    // A flag given a value, as in "--apply=yes", is an error rather than being ignored.
    if (attached) return unneeded_value(*spec, *attached);
    return flag(*spec, true);
  }

  // Only the character right after the dash is looked at, so "-hx" prints help. Any other short
  // flag is an error.
  std::optional<ParserExit> short_args(std::string_view arg) {
    const char c = arg[1];
    if (c == 'h' && level_.has_help_flag()) return flag(kHelpFlag, false);
    if (c == 'V' && level_.has_version_flag()) return flag(kVersionFlag, false);
    // The unknown flag is named by its whole first character, which may take several bytes.
    std::size_t end = 2;
    while (end < arg.size() && (static_cast<unsigned char>(arg[end]) & 0xC0) == 0x80) ++end;
    // The "use '-- -x'" tip is given only where a positional could take the word.
    return unexpected_argument("-" + std::string(arg.substr(1, end - 1)), !trailing_ && has_positionals());
  }

  std::optional<ParserExit> flag(const ArgSpec& spec, bool is_long) {
    // Help and version end the parse at once, with nothing checked after them.
    if (&spec == &kHelpFlag) return help_exit(level_, is_long, false, 0);
    if (&spec == &kVersionFlag) {
      StyledText text(std::string(level_.spec->name) + " " + std::string(level_.spec->version) + "\n");
      return ParserExit{0, false, std::move(text)};
    }
    if (matches_.flags.contains(spec.id)) return used_twice(spec);
    matches_.flags.emplace(spec.id);
    used_.emplace_back(spec.id);
    return std::nullopt;
  }

  // Checks run in this order: UTF-8, then the possible values, then a repeat of the same option.
  std::optional<ParserExit> take_value(const ArgSpec& spec, std::string_view value) {
    if (!is_valid_utf8(value)) {
      return error_exit(level_, {.message = StyledText("invalid UTF-8 was detected in one or more arguments"),
                                 .usage = titled(help_usage(level_))});
    }
    if (!spec.values.empty() && !is_possible_value(spec, value)) return invalid_value(spec, value);
    if (matches_.values.contains(spec.id)) return used_twice(spec);
    matches_.values.emplace(std::string(spec.id), std::string(value));
    used_.emplace_back(spec.id);
    return std::nullopt;
  }

  static bool is_possible_value(const ArgSpec& spec, std::string_view value) {
    return std::any_of(spec.values.begin(), spec.values.end(), [&](const PossibleValue& v) { return v.name == value; });
  }

  // A word that is neither "--" nor a flag: a subcommand, or the next positional.
  std::optional<ParserExit> word(const std::string& arg) {
    if (level_.has_subcommands()) return subcommand(arg);
    std::vector<const ArgSpec*> pos = positionals(level_);
    // Positionals are filled in declaration order, one word each; a word past the last one is an
    // error.
    if (next_positional_ < pos.size()) return take_value(*pos[next_positional_++], arg);
    return unexpected_argument(arg, false);
  }

  std::optional<ParserExit> subcommand(const std::string& arg) {
    // After "--" no word is a subcommand; unmatched_word then explains how to call it instead.
    const CommandSpec* sub = trailing_ ? nullptr : find_subcommand(*level_.spec, arg);
    if (!sub) return unmatched_word(arg);
    if (sub == &kHelpCommand) return help_subcommand();
    // The level being left must pass its conflict and required checks before its state is
    // discarded.
    if (auto exit = validate()) return exit;
    level_ = child_level(level_, *sub);
    matches_.path.emplace_back(sub->name);
    // Only the innermost command's values and flags reach the result; those of a level that was
    // left are dropped here.
    matches_.values.clear();
    matches_.flags.clear();
    used_.clear();
    next_positional_ = 0;
    trailing_ = false;
    return std::nullopt;
  }

  // `help [COMMAND]...`: the long help of the named command, on standard output.
  std::optional<ParserExit> help_subcommand() {
    // This consumes the rest of the command line: "kiv help service install" shows the long help
    // of "kiv service install". Every remaining word must name a subcommand. The added help
    // command has none, so "kiv help help x" is an error.
    Level target = level_;
    for (std::size_t i = pos_ + 1; i < args_.size(); ++i) {
      const CommandSpec* sub = target.is_help_command ? nullptr : find_subcommand(*target.spec, args_[i]);
      if (!sub) {
        return error_exit(target, {.message = message("unrecognized subcommand ", quoted(Style::Invalid, args_[i])),
                                   .usage = titled(help_usage(target))});
      }
      target = child_level(target, *sub);
    }
    return help_exit(target, true, false, 0);
  }

  std::optional<ParserExit> unmatched_word(const std::string& arg) {
    // The word after "--" names a real subcommand, so the tip points at the "--" rather than the
    // word.
    if (trailing_ && find_subcommand(*level_.spec, arg)) {
      StyledText tip;
      tip.plain("subcommand '").add(Style::Valid, arg).plain("' exists; to use it, remove the '");
      tip.add(Style::Invalid, "--").plain("' before it");
      return error_exit(level_, {.message = message("unexpected argument ", quoted(Style::Invalid, "--"), " found"),
                                 .tips = {tip},
                                 .usage = titled(help_usage(level_))});
    }
    ParseError error{.message = message("unrecognized subcommand ", quoted(Style::Invalid, arg)),
                     .usage = titled(help_usage(level_))};
    error.similar_kind = "subcommand";
    error.similar = similar_candidates(utf8_lossy(arg), subcommand_names(*level_.spec));
    return error_exit(level_, error);
  }

  // There are three tiers. First a similar long flag on this level; else a similar flag on a
  // subcommand named later on the line; else, where a positional could take it, the "--" tip.
  std::optional<ParserExit> unknown_long(std::string_view name) {
    std::vector<std::string> similar = similar_candidates(name, long_names(level_));
    if (!similar.empty()) {
      // Only the last candidate is offered, and it is added to the usage line.
      const ArgSpec* suggested = find_long(level_, similar.back());
      return unknown_argument("--" + std::string(name), suggested, {}, false);
    }
    if (auto tip = suggestion_in_subcommand(name))
      return unknown_argument("--" + std::string(name), nullptr, *tip, false);
    return unknown_argument("--" + std::string(name), nullptr, {}, !trailing_ && has_positionals());
  }

  // "'pair --relay' exists", for a top-level flag that belongs to a subcommand named later on.
  std::optional<StyledText> suggestion_in_subcommand(std::string_view name) {
    std::optional<std::pair<std::size_t, StyledText>> best;
    for (const CommandSpec& sub : level_.spec->subcommands) {
      Level sub_level = child_level(level_, sub);
      std::vector<std::string> similar = similar_candidates(name, long_names(sub_level));
      if (similar.empty()) continue;
      auto later = std::find(args_.begin() + static_cast<std::ptrdiff_t>(pos_) + 1, args_.end(), sub.name);
      if (later == args_.end()) continue;
      auto score = static_cast<std::size_t>(later - args_.begin());
      if (best && best->first <= score) continue;
      StyledText tip;
      tip.plain("'").add(Style::Valid, std::string(sub.name) + " --" + similar.back()).plain("' exists");
      best.emplace(score, std::move(tip));
    }
    if (!best) return std::nullopt;
    return std::move(best->second);
  }

  std::optional<ParserExit> unknown_argument(const std::string& arg, const ArgSpec* suggested,
                                             std::optional<StyledText> tip, bool trailing_hint) {
    ParseError error{.message = message("unexpected argument ", quoted(Style::Invalid, arg), " found")};
    std::vector<std::string> used = visible_used();
    if (suggested) {
      error.similar_kind = "argument";
      error.similar = {"--" + std::string(suggested->id)};
      // The suggested argument is added to the usage line unless it is hidden or is the help or
      // version flag, which never appear in usage.
      if (!suggested->hidden && suggested != &kHelpFlag && suggested != &kVersionFlag) used.emplace_back(suggested->id);
    }
    if (tip) error.tips.push_back(std::move(*tip));
    if (trailing_hint) error.tips.push_back(trailing_tip(arg));
    error.usage = titled(smart_usage(level_, used));
    return error_exit(level_, error);
  }

  // An unknown short flag or a word too many: the usage is the help's, whatever was given.
  std::optional<ParserExit> unexpected_argument(const std::string& arg, bool trailing_hint) {
    ParseError error{.message = message("unexpected argument ", quoted(Style::Invalid, arg), " found")};
    if (trailing_hint) error.tips.push_back(trailing_tip(arg));
    error.usage = titled(help_usage(level_));
    return error_exit(level_, error);
  }

  std::optional<ParserExit> unneeded_value(const ArgSpec& spec, std::string_view value) {
    std::vector<std::string> used = visible_used();
    // The flag that wrongly got a value is shown in the usage, unless it is hidden or is help or
    // version.
    if (!spec.hidden && &spec != &kHelpFlag && &spec != &kVersionFlag) used.emplace_back(spec.id);
    StyledText text;
    text.plain("unexpected value ").append(quoted(Style::Invalid, value)).plain(" for ");
    text.append(quoted(Style::Literal, "--" + std::string(spec.id))).plain(" found; no more were expected");
    return error_exit(level_, {.message = text, .usage = titled(smart_usage(level_, used))});
  }

  std::optional<ParserExit> used_twice(const ArgSpec& spec) {
    StyledText text;
    text.plain("the argument ").append(quoted(Style::Invalid, arg_display(level_, spec).plain_text()));
    text.plain(" cannot be used multiple times");
    return error_exit(level_, {.message = text, .usage = titled(help_usage(level_))});
  }

  std::optional<ParserExit> invalid_value(const ArgSpec& spec, std::string_view value) {
    StyledText text;
    text.plain("invalid value ").append(quoted(Style::Invalid, value)).plain(" for ");
    text.append(quoted(Style::Literal, arg_display(level_, spec).plain_text()));
    text.plain("\n").plain(kTab).plain("[possible values: ");
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < spec.values.size(); ++i) {
      if (i) text.plain(", ");
      text.add(Style::Valid, spec.values[i].name);
      names.push_back(spec.values[i].name);
    }
    text.plain("]");
    // Value errors carry no usage line: the message already names the argument.
    ParseError error{.message = text};
    std::vector<std::string> similar = similar_candidates(value, names);
    if (!similar.empty()) {
      error.similar_kind = "value";
      error.similar = {similar.back()};
    }
    return error_exit(level_, error);
  }

  // The value error carries no usage line: the message already names the option.
  std::optional<ParserExit> empty_value(const ArgSpec& spec) {
    StyledText text;
    text.plain("a value is required for ").append(quoted(Style::Literal, arg_display(level_, spec).plain_text()));
    text.plain(" but none was supplied");
    return error_exit(level_, {.message = text});
  }

  // After the last argument of a command: excluded pairs, then required arguments.
  std::optional<ParserExit> validate() {
    if (auto exit = conflicts()) return exit;
    return missing_required();
  }

  // Each pair is checked in both directions. The first conflicting pair, in the order given, is
  // reported. Its second argument is left out of the usage line, so the line shows a command that
  // would be accepted.
  std::optional<ParserExit> conflicts() {
    for (const std::string& id : used_) {
      const ArgSpec* arg = spec_by_id(id);
      for (const std::string& other_id : used_) {
        const ArgSpec* other = spec_by_id(other_id);
        if (arg == other || !arg || !other) continue;
        if (arg->conflicts_with != other->id && other->conflicts_with != arg->id) continue;
        StyledText text;
        text.plain("the argument ").append(quoted(Style::Invalid, arg_display(level_, *arg).plain_text()));
        text.plain(" cannot be used with ").append(quoted(Style::Invalid, arg_display(level_, *other).plain_text()));
        std::vector<std::string> used;
        for (const std::string& u : visible_used()) {
          if (u != other->id) used.push_back(u);
        }
        return error_exit(level_, {.message = text, .usage = titled(smart_usage(level_, used))});
      }
    }
    return std::nullopt;
  }

  std::optional<ParserExit> missing_required() {
    StyledText text("the following required arguments were not provided:");
    std::vector<std::string> used = visible_used();
    bool missing = false;
    for (const ArgSpec& arg : level_.spec->args) {
      // A required argument counts as given if it has a value or is a set flag.
      if (!arg.required || matches_.values.contains(arg.id) || matches_.flags.contains(arg.id)) continue;
      missing = true;
      text.plain("\n").plain(kTab).add(Style::Valid, arg_display(level_, arg).plain_text());
      // Missing arguments are added to the usage line so the user sees where they go.
      used.emplace_back(arg.id);
    }
    if (!missing) return std::nullopt;
    return error_exit(level_, {.message = text, .usage = titled(smart_usage(level_, used))});
  }

  const ArgSpec* spec_by_id(std::string_view id) const {
    for (const ArgSpec& arg : level_.spec->args) {
      if (arg.id == id) return &arg;
    }
    return nullptr;
  }

  // Hidden arguments are dropped so no usage line reveals them.
  std::vector<std::string> visible_used() const {
    std::vector<std::string> out;
    for (const std::string& id : used_) {
      const ArgSpec* arg = spec_by_id(id);
      if (arg && !arg->hidden) out.push_back(id);
    }
    return out;
  }

  bool has_positionals() const { return !positionals(level_).empty(); }

  std::span<const std::string> args_;
  std::size_t pos_ = 1;
  Level level_;
  Matches matches_;
  // No id appears twice here, because a repeat is rejected before it is recorded.
  std::vector<std::string> used_;     // ids in the order they were given
  const ArgSpec* pending_ = nullptr;  // an option still waiting for its value
  std::size_t next_positional_ = 0;
  // Reset on entering a subcommand, so each level needs its own "--".
  bool trailing_ = false;  // after "--": everything is a positional
};

}  // namespace

// args[0] is the program path and names the binary in usage lines; the words to parse start at
// args[1].
std::variant<Matches, ParserExit> parse_command_line(const CommandSpec& root, std::span<const std::string> args) {
  return Parser(root, args).run();
}
