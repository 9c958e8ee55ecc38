// The line ends of a file that setup edits as text: what it inserts is ended
// the way the file's own lines are, so a Windows file doesn't get mixed ends.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

// "\r\n" when the text holds a CRLF anywhere, else "\n". A final line that
// ends in a lone carriage return is a CRLF line missing its line feed: once
// completed it makes the file a CRLF file.
inline std::string_view file_line_end(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos || text.ends_with('\r') ? "\r\n" : "\n";
}

// Ends a last line that lacks its line feed; a line that already has the
// carriage return of a CRLF ending only needs the line feed.
inline void complete_line(std::string& out, std::string_view eol) {
  if (out.empty() || out.back() == '\n') return;
  out += out.back() == '\r' ? std::string_view("\n") : eol;
}

// The text with each line feed written as eol; a CRLF already there stays one.
inline std::string with_line_end(std::string_view text, std::string_view eol) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
      out += eol;
    } else {
      out += text[i];
    }
  }
  return out;
}
