/*
 * Tests rendering with and without escapes, trimming across pieces, and the order of
 * colour_wanted's environment rules; a guard saves each run's variables and restores them.
 */
#include "cli/styled_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "testing/environment.h"

namespace {

TEST(StyledText, RendersColourOnlyWhenAsked) {
  StyledText text;
  text.add(Style::Error, "error:").plain(" bad ").add(Style::Invalid, "x").add(Style::Placeholder, " <TOOL>");
  EXPECT_EQ(text.plain_text(), "error: bad x <TOOL>");
  // The placeholder piece has no escape, so the output ends without a reset.
  EXPECT_EQ(text.render(true), "\x1b[1m\x1b[31merror:\x1b[0m bad \x1b[33mx\x1b[0m <TOOL>");
}

TEST(StyledText, TrimEndCrossesPieces) {
  StyledText text;
  // The literal piece and the last plain piece hold only white space, so trim_end drops both of
  // them.
  text.plain("Usage: kiv").add(Style::Literal, "  \n").plain(" \n");
  text.trim_end();
  EXPECT_EQ(text.plain_text(), "Usage: kiv");
}

// Sets the colour variables for one test and puts the old values back.
class ColourEnv {
 public:
  // Saves each variable, present or absent, in kNames order so that the destructor can restore
  // them by index.
  ColourEnv() {
    for (const char* name : kNames) saved_.push_back(get(name));
  }
  ~ColourEnv() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) set(kNames[i], saved_[i]);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      kivtest::set_env(name, *value);
    } else {
      kivtest::unset_env(name);
    }
  }

 private:
  static std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static constexpr const char* kNames[] = {"NO_COLOR", "CLICOLOR_FORCE", "CLICOLOR", "TERM"};
  std::vector<std::optional<std::string>> saved_;
};

TEST(ColourWanted, FollowsTheEnvironmentOffATerminal) {
  struct Case {
    const char* name;
    std::optional<std::string> no_color, force, clicolor;
    bool expected;
  };
  const Case cases[] = {
      {"no terminal", std::nullopt, std::nullopt, std::nullopt, false},
      {"forced", std::nullopt, "1", std::nullopt, true},
      {"forced with CLICOLOR=0", std::nullopt, "1", "0", true},
      {"force of 0", std::nullopt, "0", std::nullopt, false},
      {"empty force", std::nullopt, "", std::nullopt, false},
      {"NO_COLOR beats force", "1", "1", std::nullopt, false},
      {"empty NO_COLOR", "", "1", std::nullopt, true},
  };
  // A descriptor that names no stream, so never a terminal.
  constexpr int kNoTerminal = -1;
  // Declared before the loop so the variables are restored after all cases, even when an
  // expectation fails.
  ColourEnv restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColourEnv::set("NO_COLOR", c.no_color);
    ColourEnv::set("CLICOLOR_FORCE", c.force);
    ColourEnv::set("CLICOLOR", c.clicolor);
    // TERM is valid in every case but the descriptor is no terminal, so only a forced colour can
    // give true; CLICOLOR=0 loses because force is checked first.
    ColourEnv::set("TERM", "xterm-256color");
    EXPECT_EQ(colour_wanted(kNoTerminal), c.expected);
  }
}

}  // namespace
