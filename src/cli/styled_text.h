// Text with style marks, rendered with or without ANSI colour once the
// stream it goes to is known. The styles are the usual ones of modern
// command-line parsers: bold underlined headings, a red bold "error:",
// green valid values and tips, yellow invalid values, bold literals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class Style : std::uint8_t { Plain, Header, Error, Literal, Placeholder, Valid, Invalid };

class StyledText {
 public:
  StyledText() = default;
  explicit StyledText(std::string_view text) { plain(text); }

  StyledText& plain(std::string_view text) { return add(Style::Plain, text); }
  StyledText& add(Style style, std::string_view text);
  StyledText& append(const StyledText& other);
  // Removes white space at the end (the last pieces may become empty).
  void trim_end();

  bool empty() const;
  std::string render(bool colour) const;
  std::string plain_text() const { return render(false); }

 private:
  struct Piece {
    Style style;
    std::string text;
  };
  std::vector<Piece> pieces_;
};

// Whether text written to the file descriptor should carry colour: never
// when NO_COLOR is set and not empty; always when CLICOLOR_FORCE is set, not
// empty and not "0"; never when CLICOLOR is "0"; else only on a terminal
// whose TERM is set and is not "dumb". Reads the process environment, since
// it is used before any run context exists.
bool colour_wanted(int fd);
