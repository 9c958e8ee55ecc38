/*
 * Tests the block text, the line editor and the setup command end to end. The FollowsTheLineRules
 * table feeds each input to edit_hermes_config and re-edits every result that isn't a refusal,
 * expecting Replaced and unchanged text. HermesTest uses the SetupTest fixture's home_ and env_ to
 * check the dry run and apply with its backup. It also covers byte-order-mark handling, refusals
 * that leave the file alone, and how the home folder is resolved.
 */
#include "setup/hermes.h"

#include <gtest/gtest.h>

#include "setup/hermes_edit.h"
#include "setup/setup_fixture.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

// Already-quoted literals, as block_values would hand them over; the block copies them verbatim.
const HermesBlockValues kValues{"\"http://127.0.0.1:47821/v1\"", "\"/opt/kiv/bin/kiv token\"", 131072};

std::string block(std::string_view i, std::string_view u, std::string_view e = "\n") {
  return hermes_block(kValues, i, u, e);
}

// The exact eleven lines at two blanks, pinning the key order and nesting that the editor's cases
// build on.
TEST(HermesBlock, HasTheElevenManagedLines) {
  EXPECT_EQ(block("  ", "  "),
            "  # velmora (managed by kiv setup hermes)\n"
            "  velmora:\n"
            "    name: Velmora\n"
            "    api: \"http://127.0.0.1:47821/v1\"\n"
            "    key_cmd: \"/opt/kiv/bin/kiv token\"\n"
            "    api_mode: chat_completions\n"
            "    default_model: qwen3.8-27b\n"
            "    models:\n"
            "      qwen3.8-27b:\n"
            "        context_length: 131072\n"
            "  # end velmora\n");
}

TEST(HermesEdit, FollowsTheLineRules) {
  using O = HermesEdit::Outcome;
  // The two-blank block that most expected outputs contain.
  const std::string two = block("  ", "  ");
  struct Case {
    const char* name;
    std::string before;
    O outcome;
    std::string after;
  } cases[] = {
      {"empty file", "", O::Added, "providers:\n" + two},
      {"one line", "model: x\n", O::Added, "model: x\n\nproviders:\n" + two},
      {"no final line feed", "model: x", O::Added, "model: x\n\nproviders:\n" + two},
      {"CRLF file", "a: 1\r\nb: 2\r\n", O::Added, "a: 1\r\nb: 2\r\n\r\nproviders:\r\n" + block("  ", "  ", "\r\n")},
      {"last line ends in a lone carriage return", "a: 1\r", O::Added,
       "a: 1\r\n\r\nproviders:\r\n" + block("  ", "  ", "\r\n")},
      {"bare header", "providers:\nmodel: x\n", O::Added, "providers:\n" + two + "model: x\n"},
      {"header with comment only", "providers: # mine\n", O::Added, "providers: # mine\n" + two},
      {"empty flow mapping", "providers: {}\n", O::Added, "providers:\n" + two},
      {"empty flow mapping with comment", "providers: {} # none yet\n", O::Added, "providers: # none yet\n" + two},
      {"null without line feed", "providers: null", O::Added, "providers:\n" + two},
      {"tilde", "providers: ~\r\nx: 1\r\n", O::Added, "providers:\r\n" + block("  ", "  ", "\r\n") + "x: 1\r\n"},
      {"entries at four blanks set the indentation", "providers:\n    other:\n        api: x\n", O::Added,
       "providers:\n" + block("    ", "    ") + "    other:\n        api: x\n"},
      {"hand-written entry is replaced, blank lines and the next entry stay",
       "providers:\n  velmora:\n    api: old\n\n  other:\n    api: x\n", O::Replaced,
       "providers:\n" + two + "\n  other:\n    api: x\n"},
      {"quoted entry", "providers:\n  \"velmora\" :\n    api: old\n", O::Replaced, "providers:\n" + two},
      {"a longer id is another entry", "providers:\n  velmora_x:\n    api: a\n", O::Added,
       "providers:\n" + two + "  velmora_x:\n    api: a\n"},
      {"tab entry matches only a tab section", "providers:\n\tother: 1\n\tvelmora:\n\t\tapi: x\n", O::Replaced,
       "providers:\n\tother: 1\n" + block("\t", "\t")},
      {"tab entry under a blank section", "providers:\n  other: 1\n\tvelmora: 2\n", O::Added,
       "providers:\n" + two + "  other: 1\n\tvelmora: 2\n"},
      {"a top-level key ends the section", "providers:\n  a: {}\nvelmora:\n  x: 1\n", O::Added,
       "providers:\n" + two + "  a: {}\nvelmora:\n  x: 1\n"},
      {"managed block with both markers", "x: 1\nproviders:\n" + block("  ", "  ") + "  other: {}\n", O::Replaced,
       "x: 1\nproviders:\n" + two + "  other: {}\n"},
      {"start marker without end marker",
       "providers:\n  # velmora (managed by kiv setup hermes)\n  velmora:\n    api: old\n\n  other: {}\n", O::Replaced,
       "providers:\n" + two + "\n  other: {}\n"},
      {"marker at four blanks",
       "p:\n    # velmora (managed by kiv setup hermes)\n    velmora:\n        name: old\n    # end velmora\n",
       O::Replaced, "p:\n" + block("    ", "    ")},
      {"marker at column one", "# velmora (managed by kiv setup hermes)\nvelmora:\n  a: 1\nb: 2\n", O::Replaced,
       block("", "  ") + "b: 2\n"},
      {"one-line mapping", "providers: {a: 1}\n", O::OneLineProviders, ""},
      {"one-line scalar", "providers: none\n", O::OneLineProviders, ""},
  };
  // Each case checks outcome and text, then idempotence: the second edit finds the start marker
  // and must reproduce the text byte for byte.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HermesEdit edit = edit_hermes_config(c.before, kValues);
    EXPECT_EQ(edit.outcome, c.outcome);
    EXPECT_EQ(edit.text, c.after);
    // Refusals have empty text, so there is nothing to re-edit.
    if (c.outcome == O::OneLineProviders) continue;
    HermesEdit again = edit_hermes_config(edit.text, kValues);
    EXPECT_EQ(again.outcome, O::Replaced);
    EXPECT_EQ(again.text, edit.text);
  }
}

class HermesTest : public SetupTest {
 protected:
  // The default location, since the fixture sets neither HERMES_HOME nor LOCALAPPDATA, as
  // HomeFollowsTheVariables checks first.
  fs::path config() const { return home_ / ".hermes" / "config.yaml"; }
  std::string hint() const {
    return "Your default model stays as it is. To use Velmora, type `/model custom:velmora:qwen3.8-27b` "
           "in Hermes (add `--global` to make it the default), or run `hermes model` and pick Velmora.\n";
  }
};

// The dry run must match the printed text exactly and leave home_ empty, so nothing was created.
TEST_F(HermesTest, PrintsTheBlockAndTouchesNothing) {
  const std::string expected =
      "Add under `providers:` in " + path_text(config()) + ":\n\n" + block("  ", "  ") + "\n" +
      "Hermes runs `kiv token` for its key (it needs a Hermes release from August 2026 or later, "
      "which supports `key_cmd`).\n\n"
      "Skill: " +
      path_text(home_ / ".hermes" / "skills" / "velmora" / "SKILL.md") +
      " (written by --apply). The Velmora skill tells the agent how kiv works and how to fix it.\n\n"
      "Run `kiv setup hermes --apply` to write both.\n\n" +
      hint();
  EXPECT_EQ(setup_harness(env_, Harness::Hermes, context(), false), expected);
  EXPECT_TRUE(names_in(home_).empty());
}

TEST_F(HermesTest, ApplyAddsThenReplacesWithoutABackup) {
  // CRLF input checks that the appended section and block take the file's "\r\n".
  write_file(config(), "model:\r\n  default: x\r\n");
  std::string first = apply(Harness::Hermes);
  EXPECT_NE(first.find("\nAdded the velmora provider. Hermes runs `kiv token` for its key.\n"), std::string::npos);
  // The undo line follows the hint, so it comes from outside hermes_text, whose log ends with the
  // hint.
  EXPECT_TRUE(first.ends_with(hint() + "To undo this later: kiv setup hermes --undo\n"));
  EXPECT_EQ(read_file(config()), "model:\r\n  default: x\r\n\r\nproviders:\r\n" + block("  ", "  ", "\r\n"));
  std::string second = apply(Harness::Hermes);
  // The second log starts with "Replaced", so this time write_with_backup added no line before it,
  // unlike the first run, where "Added" follows a line feed.
  EXPECT_TRUE(
      second.starts_with("Replaced the velmora provider. Hermes runs `kiv token` for its key.\n"
                         "Installed the Velmora skill"));
  // After both runs the folder holds the config, exactly one backup and the skills folder.
  EXPECT_EQ(names_in(config().parent_path()),
            (std::vector<std::string>{"config.yaml", "config.yaml.kiv-backup-1700000000", "skills"}));
}

// A byte-order mark doesn't hide the `providers:` after it; the shapes the
// line rules can't edit are refused, and the file stays as it was, with no backup.
TEST_F(HermesTest, ApplyEditsAfterAByteOrderMarkAndRefusesTheShapesItCantEdit) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // empty: refused
    std::string how;
  };
  // The last case puts the sequence items at column zero after a blank line; the sequence check
  // runs before the section end is found, so it is still refused.
  const Case cases[] = {
      {"byte-order mark", bom + "providers:\n  openai:\n    api: x\n",
       bom + "providers:\n" + block("  ", "  ") + "  openai:\n    api: x\n", ""},
      {"one-line mapping", "providers: {openai: {}}\n", "", "written on one line"},
      {"indented sequence", "providers:\n  - name: openai\n    api: x\n", "", "written as a list"},
      {"sequence at the key's column", "providers: # mine\n\n- name: openai\n  api: x\nmodel: y\n", "",
       "written as a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, so names_in sees only that case's files.
    std::filesystem::remove_all(config().parent_path());
    write_file(config(), c.before);
    auto result = setup_harness(env_, Harness::Hermes, context(), true);
    if (!c.after.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      // The byte-order-mark case expects Added: the header after the mark was found and the block
      // put ahead of the existing entry.
      EXPECT_NE(result->find("\nAdded the velmora provider."), std::string::npos) << *result;
      EXPECT_EQ(read_file(config()), c.after);
      continue;
    }
    // Refusals surface as Misconfigured errors whose text names the shape.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Misconfigured);
    EXPECT_EQ(result.error().text(), "`providers:` in " + path_text(config()) + " is " + c.how +
                                         ", so kiv won't edit it. Run `kiv setup hermes` without --apply and add "
                                         "the provider by hand");
    // A refusal leaves the bytes unchanged and creates no backup next to the config.
    EXPECT_EQ(read_file(config()), c.before);
    EXPECT_EQ(names_in(config().parent_path()), std::vector<std::string>{"config.yaml"});
  }
}

// Resolution order is HERMES_HOME, then LOCALAPPDATA, then home_/.hermes; each setting here stays
// for the later checks.
TEST_F(HermesTest, HomeFollowsTheVariables) {
  EXPECT_EQ(hermes_home(env_), home_ / ".hermes");
  env_.env_snapshot["LOCALAPPDATA"] = "/lad";
  // LOCALAPPDATA applies while HERMES_HOME is unset, and the harness folder is appended to it.
  EXPECT_EQ(hermes_home(env_), fs::path("/lad/hermes"));
  env_.env_snapshot["HERMES_HOME"] = "~/h";
  // Both slash forms of the tilde prefix resolve under home_.
  EXPECT_EQ(hermes_home(env_), home_ / "h");
  env_.env_snapshot["HERMES_HOME"] = "~\\h";
  EXPECT_EQ(hermes_home(env_), home_ / "h");
  // A bare "~" is kept literally, since expansion needs a following separator.
  env_.env_snapshot["HERMES_HOME"] = "~";
  EXPECT_EQ(hermes_home(env_), fs::path("~"));
  env_.env_snapshot["HERMES_HOME"] = "/srv/h";
  EXPECT_EQ(hermes_home(env_), fs::path("/srv/h"));
}

}  // namespace
