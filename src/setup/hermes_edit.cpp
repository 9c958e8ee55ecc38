/*
 * Edits config.yaml text by line rules so it holds the managed provider block. edit_hermes_config
 * sets aside a leading byte-order mark and calls edit_lines, which tries three cases in order. A
 * start marker anywhere is replaced; failing that, the first `providers:` line at column one has
 * its section edited; failing that, a new section is appended. Lines are views into the input that
 * keep their own endings, so untouched lines are copied byte for byte and only the new block uses
 * the ending file_line_end picked.
 */
#include "setup/hermes_edit.h"

#include "proto/utf8.h"
#include "setup/ids.h"
#include "setup/line_ends.h"

namespace {

constexpr std::string_view kProvidersKey = "providers:";
constexpr std::string_view kTwoBlanks = "  ";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_blank(std::string_view line) { return trim_white_space(line).empty(); }

bool is_comment(std::string_view line) {
  std::string_view t = trim_white_space(line);
  return !t.empty() && t.front() == '#';
}

// The end of an entry that starts at `from`: deeper lines belong to it, blank
// lines are passed over (so trailing blanks stay outside), and the first
// non-blank line at `indent` or shallower ends it.
std::size_t entry_end(const std::vector<std::string_view>& lines, std::size_t from, std::size_t end,
                      std::size_t indent_len) {
  // Comment lines count like any other, so a deeper comment extends the entry. Example from index
  // 1 with indent 2 over "  a:", "    x:", "", "  b:": "    x:" sets end to 2, the blank is
  // skipped, and "  b:" stops the scan, giving 2.
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (is_blank(lines[i])) continue;
    if (leading_indent(lines[i]).size() <= indent_len) break;
    end = i + 1;
  }
  return end;
}

// True when the line, after its indentation, is an item of a block
// sequence: "-" followed by white space or the line's end.
bool is_sequence_item(std::string_view line) {
  std::string_view t = line.substr(leading_indent(line).size());
  // So "- a" and a lone "-" are items, while "-a" is not.
  return t.starts_with('-') && (t.size() == 1 || t[1] == ' ' || t[1] == '\t' || t[1] == '\r' || t[1] == '\n');
}

// True when the trimmed line starts with the provider id, bare or quoted,
// followed by optional white space and ":".
bool is_provider_entry(std::string_view line) {
  std::string_view t = trim_white_space(line);
  // The empty quote tries the bare id; the id followed by "_x" fails, since what remains must
  // start with ":".
  for (std::string_view quote : {"", "\"", "'"}) {
    std::string key = std::string(quote) + std::string(PROVIDER_ID) + std::string(quote);
    if (!t.starts_with(key)) continue;
    std::string_view rest = trim_white_space(t.substr(key.size()));
    if (!rest.empty() && rest.front() == ':') return true;
  }
  return false;
}

HermesEdit replace_managed_block(const std::vector<std::string_view>& lines, std::size_t k,
                                 const HermesBlockValues& values, std::string_view eol) {
  std::string_view indent = leading_indent(lines[k]);
  std::size_t end = lines.size() + 1;
  for (std::size_t i = k + 1; i < lines.size(); ++i) {
    if (trim_white_space(lines[i]) == HERMES_BLOCK_END) {
      end = i + 1;
      break;
    }
  }
  // Without an end marker, the entry key right below the start marker, at its indentation and not
  // a comment, joins the block along with its deeper lines; trailing blanks and the next entry
  // stay.
  if (end > lines.size()) {
    end = k + 1;
    if (k + 1 < lines.size() && leading_indent(lines[k + 1]) == indent && !is_comment(lines[k + 1])) {
      end = k + 2;
    }
    end = entry_end(lines, end, end, indent.size());
  }
  // A marker at column one gives no indentation to reuse, so the unit falls back to two blanks.
  std::string_view unit = indent.empty() ? kTwoBlanks : indent;
  return {HermesEdit::Outcome::Replaced, splice_lines(lines, k, end, eol, hermes_block(values, indent, unit, eol))};
}

HermesEdit append_providers(std::string_view text, const HermesBlockValues& values, std::string_view eol) {
  std::string out(text);
  complete_line(out, eol);
  // complete_line ends an unterminated last line, and this eol adds one blank line before the new
  // section unless the file was empty: "model: x" becomes "model: x", a blank line, then
  // "providers:".
  if (!text.empty()) out += eol;
  out += kProvidersKey;
  out += eol;
  out += hermes_block(values, kTwoBlanks, kTwoBlanks, eol);
  return {HermesEdit::Outcome::Added, std::move(out)};
}

HermesEdit edit_providers_section(const std::vector<std::string_view>& lines, std::size_t h,
                                  const HermesBlockValues& values, std::string_view eol) {
  std::string_view rest = trim_white_space(lines[h].substr(kProvidersKey.size()));
  std::size_t hash = rest.find(" #");
  std::string_view value = trim_white_space(rest.substr(0, hash));
  std::string header(lines[h]);
  if (value.empty() || value.front() == '#') {
    // A bare header, or one with only a comment: kept as it is.
  } else if (value == "~" || value == "{}" || value == "null") {
    header = std::string(kProvidersKey);
    if (hash != std::string_view::npos) header += rest.substr(hash);
    header += eol;
  } else {
    return {HermesEdit::Outcome::OneLineProviders, {}};
  }
  // Items of a sequence may sit at the key's own column, so the first line
  // with content decides, wherever the section would end.
  for (std::size_t i = h + 1; i < lines.size(); ++i) {
    if (is_blank(lines[i]) || is_comment(lines[i])) continue;
    if (is_sequence_item(lines[i])) return {HermesEdit::Outcome::SequenceProviders, {}};
    break;
  }

  // The section runs to the first non-blank, non-comment line at column one.
  std::size_t section_end = lines.size();
  for (std::size_t i = h + 1; i < lines.size(); ++i) {
    if (!is_blank(lines[i]) && !is_comment(lines[i]) && leading_indent(lines[i]).empty()) {
      section_end = i;
      break;
    }
  }
  // The first entry's indentation serves as both indent and unit, so a section at four blanks gets
  // a four-blank block; an empty section gets two.
  std::string_view indent = kTwoBlanks;
  for (std::size_t i = h + 1; i < section_end; ++i) {
    if (!is_blank(lines[i]) && !is_comment(lines[i])) {
      indent = leading_indent(lines[i]);
      break;
    }
  }
  const std::string block = hermes_block(values, indent, indent, eol);
  for (std::size_t m = h + 1; m < section_end; ++m) {
    // Only entries at exactly that indentation match, so a tab-indented entry in a blank-indented
    // section is left alone and the block is added.
    if (leading_indent(lines[m]) != indent || !is_provider_entry(lines[m])) continue;
    std::size_t end = entry_end(lines, m + 1, m + 1, indent.size());
    return {HermesEdit::Outcome::Replaced, splice_lines(lines, m, end, eol, block)};
  }
  // No existing entry: the block goes straight after the header, ahead of the first entry.
  std::string out;
  for (std::size_t i = 0; i < h; ++i) out += lines[i];
  out += header;
  // Needed when a bare "providers:" is the last line with no line feed.
  complete_line(out, eol);
  out += block;
  for (std::size_t i = h + 1; i < lines.size(); ++i) out += lines[i];
  return {HermesEdit::Outcome::Added, std::move(out)};
}

}  // namespace

// Indentation grows by one unit per level, from indent alone on the markers and the key to indent
// plus three units on context_length.
std::string hermes_block(const HermesBlockValues& values, std::string_view indent, std::string_view unit,
                         std::string_view eol) {
  const std::string i(indent);
  const std::string u(unit);
  const std::string e(eol);
  const std::string model(MODEL_ID);
  std::string out;
  out += i + std::string(HERMES_BLOCK_START) + e;
  out += i + std::string(PROVIDER_ID) + ":" + e;
  out += i + u + "name: Velmora" + e;
  out += i + u + "api: " + values.api_literal + e;
  out += i + u + "key_cmd: " + values.key_cmd_literal + e;
  out += i + u + "api_mode: chat_completions" + e;
  out += i + u + "default_model: " + model + e;
  out += i + u + "models:" + e;
  out += i + u + u + model + ":" + e;
  out += i + u + u + u + "context_length: " + std::to_string(values.context_window) + e;
  out += i + std::string(HERMES_BLOCK_END) + e;
  return out;
}

std::string_view leading_indent(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return line.substr(0, n);
}

std::string splice_lines(const std::vector<std::string_view>& lines, std::size_t start, std::size_t end,
                         std::string_view eol, std::string_view block) {
  std::string out;
  for (std::size_t i = 0; i < start && i < lines.size(); ++i) out += lines[i];
  complete_line(out, eol);
  out += block;
  for (std::size_t i = end; i < lines.size(); ++i) out += lines[i];
  return out;
}

// Each line keeps its "\n" and any "\r" before it; empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::size_t len = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

namespace {

HermesEdit edit_lines(std::string_view text, const HermesBlockValues& values) {
  const std::string_view eol = file_line_end(text);
  const std::vector<std::string_view> lines = split_lines(text);
  // The marker search covers the whole file first, so a managed block is found even outside a
  // providers section.
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (trim_white_space(lines[k]) == HERMES_BLOCK_START) {
      return replace_managed_block(lines, k, values, eol);
    }
  }
  for (std::size_t h = 0; h < lines.size(); ++h) {
    // Only the first header at column one is edited; an indented one belongs to another mapping.
    if (lines[h].starts_with(kProvidersKey)) return edit_providers_section(lines, h, values, eol);
  }
  return append_providers(text, values, eol);
}

}  // namespace

HermesEdit edit_hermes_config(std::string_view text, const HermesBlockValues& values) {
  // A byte-order mark would hide a `providers:` on the first line: the text
  // after it is edited, and it goes back in front.
  if (!text.starts_with(kByteOrderMark)) return edit_lines(text, values);
  HermesEdit edit = edit_lines(text.substr(kByteOrderMark.size()), values);
  // Refusals carry empty text, so the mark goes back only on real edits.
  if (edit.outcome == HermesEdit::Outcome::Added || edit.outcome == HermesEdit::Outcome::Replaced) {
    edit.text.insert(0, kByteOrderMark);
  }
  return edit;
}
