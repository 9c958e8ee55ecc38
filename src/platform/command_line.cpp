/*
 * Splits a Windows command line into arguments by the C runtime's rules, and builds the reverse: a
 * line that splits back into the program's name and the given arguments. split_command_line reads
 * the name with take_program_name, which knows no escapes. It then reads the arguments with a
 * small state machine over quoting and backslash runs. join_command_line quotes and escapes each
 * argument so that this machine restores it exactly.
 */
#include "platform/command_line.h"

namespace {

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

// The program's name: quotes switch quoting without being kept.
std::u16string take_program_name(std::u16string_view line, std::size_t& i) {
  std::u16string name;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    const char16_t c = line[i];
    if (c == u'"') {
      quoted = !quoted;
    } else if (is_blank(c) && !quoted) {
      break;
    } else {
      name.push_back(c);
    }
  }
  return name;
}

void skip_blanks(std::u16string_view line, std::size_t& i) {
  while (i < line.size() && is_blank(line[i])) ++i;
}

}  // namespace

std::vector<std::u16string> split_command_line(std::u16string_view line) {
  std::vector<std::u16string> args;
  if (line.empty()) return args;
  std::size_t i = 0;
  args.push_back(take_program_name(line, i));
  skip_blanks(line, i);
  std::u16string current;
  bool quoted = false;
  bool started = false;  // an argument is open, even an empty one ("")
  while (i < line.size()) {
    const char16_t c = line[i];
    if (is_blank(c) && !quoted) {
      args.push_back(std::move(current));
      current.clear();
      started = false;
      skip_blanks(line, i);
      continue;
    }
    started = true;
    // The whole run of backslashes is counted before deciding. Three backslashes then a quote give
    // one backslash and a literal quote (3 / 2 = 1, remainder 1). Two then a quote give one
    // backslash, and the quote still switches quoting.
    if (c == u'\\') {
      std::size_t count = 0;
      while (i < line.size() && line[i] == u'\\') ++count, ++i;
      if (i < line.size() && line[i] == u'"') {
        current.append(count / 2, u'\\');
        if (count % 2 == 1) {
          current.push_back(u'"');
          ++i;
        }
      } else {
        current.append(count, u'\\');
      }
      continue;
    }
    if (c == u'"') {
      // Inside quotes a doubled quote adds one literal quote and leaves quoting on, so "a""b"
      // gives a"b.
      if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
        current.push_back(u'"');
        i += 2;
        continue;
      }
      quoted = !quoted;
    } else {
      current.push_back(c);
    }
    ++i;
  }
  // A trailing blank has already pushed the last argument, so this keeps a second, empty one from
  // appearing; a closing "" still counts, because it set started.
  if (started) args.push_back(std::move(current));
  return args;
}

std::u16string join_command_line(std::u16string_view program, const std::vector<std::u16string>& args) {
  std::u16string line = u"\"";
  line.append(program);
  line.push_back(u'"');
  for (const std::u16string& arg : args) {
    line.push_back(u' ');
    // An empty argument must be quoted, or the split would drop it.
    const bool quote = arg.empty() || arg.find_first_of(u" \t") != std::u16string::npos;
    if (quote) line.push_back(u'"');
    std::size_t backslashes = 0;
    for (const char16_t c : arg) {
      if (c == u'\\') {
        ++backslashes;
      } else {
        // Backslashes before a quote are doubled, and the quote escaped.
        if (c == u'"') line.append(backslashes + 1, u'\\');
        backslashes = 0;
      }
      line.push_back(c);
    }
    // Backslashes before the closing quote are doubled, so it stays a quote.
    if (quote) {
      line.append(backslashes, u'\\');
      line.push_back(u'"');
    }
  }
  return line;
}
