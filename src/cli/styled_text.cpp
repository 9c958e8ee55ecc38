/*
 * Stores text as a list of styled pieces, merging neighbours that share a style, and renders each
 * piece with an escape prefix and a reset only when colour is asked for; colour_wanted makes that
 * choice from the environment and the file descriptor.
 */
#include "cli/styled_text.h"

#include <cstdlib>

#include "platform/console.h"

namespace {

// Plain and Placeholder map to no escape, so render adds no reset after them either.
std::string_view escape_for(Style style) {
  switch (style) {
    case Style::Plain:
    case Style::Placeholder:
      return "";
    case Style::Header:
      return "\x1b[1m\x1b[4m";
    case Style::Error:
      return "\x1b[1m\x1b[31m";
    case Style::Literal:
      return "\x1b[1m";
    case Style::Valid:
      return "\x1b[32m";
    case Style::Invalid:
      return "\x1b[33m";
  }
  return "";
}

bool is_white(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

std::string_view env_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

}  // namespace

StyledText& StyledText::add(Style style, std::string_view text) {
  if (text.empty()) return *this;
  // Merging into the last piece when the styles match gives one escape and one reset per run, for
  // example for two plain calls in a row.
  if (!pieces_.empty() && pieces_.back().style == style) {
    pieces_.back().text.append(text);
  } else {
    pieces_.push_back({style, std::string(text)});
  }
  return *this;
}

StyledText& StyledText::append(const StyledText& other) {
  for (const Piece& piece : other.pieces_) add(piece.style, piece.text);
  return *this;
}

void StyledText::trim_end() {
  while (!pieces_.empty()) {
    std::string& text = pieces_.back().text;
    while (!text.empty() && is_white(text.back())) text.pop_back();
    if (!text.empty()) return;
    // A piece left empty is dropped and the loop moves to the piece before it, so trailing white
    // space spread over several pieces is all removed.
    pieces_.pop_back();
  }
}

bool StyledText::empty() const { return pieces_.empty(); }

std::string StyledText::render(bool colour) const {
  std::string out;
  for (const Piece& piece : pieces_) {
    std::string_view escape = colour ? escape_for(piece.style) : std::string_view();
    out.append(escape);
    out.append(piece.text);
    if (!escape.empty()) out.append("\x1b[0m");
  }
  return out;
}

bool colour_wanted(int fd) {
  if (!env_value("NO_COLOR").empty()) return false;
  std::string_view force = env_value("CLICOLOR_FORCE");
  if (!force.empty() && force != "0") return true;
  // CLICOLOR turns colour off only when it is exactly "0"; a forced colour has already returned
  // above.
  if (std::getenv("CLICOLOR") && env_value("CLICOLOR") == "0") return false;
  std::string_view term = env_value("TERM");
  return is_terminal(fd) && !term.empty() && term != "dumb";
}
