/*
 * Tests the Codex config.toml editor and the `kiv setup codex` command built on it. Table-driven
 * cases give edit_codex_config a file's text and the provider block, compare the exact bytes it
 * returns and its removal flags, then edit the result again to check that nothing changes. Fixture
 * tests run setup_harness against a temporary home and check the printed messages, the files
 * written, the backups and that refused files stay as they were. kInlineOrDottedCases feeds both a
 * pure editor test and an apply test, so both hold the same expected bytes.
 */
#include "setup/codex.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "setup/codex_edit.h"
#include "setup/setup_fixture.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

// The provider block passed to every edit. Expected outputs contain it verbatim, and kInlineEntry
// spells the same keys and values inline, so a change here must be made in both. The apply tests
// compare the written config.toml with it, so it must also match what setup produces for the
// fixture's context().
const std::string kBlock =
    "[model_providers.velmora]\n"
    "name = \"Velmora\"\n"
    "base_url = \"http://127.0.0.1:47821/v1\"\n"
    "wire_api = \"responses\"\n"
    "\n"
    "[model_providers.velmora.auth]\n"
    "command = \"/opt/kiv/bin/kiv\"\n"
    "args = [\"token\"]\n"
    "timeout_ms = 30000\n"
    "refresh_interval_ms = 3600000\n";

// The block as a CRLF file gets it.
std::string crlf(std::string_view text) {
  std::string out;
  // Each '\n' becomes "\r\n" and every other byte is copied, so "a\nb" gives "a\r\nb"; kBlock
  // holds no '\r', so no "\r\r\n" can arise.
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}
// The block as the editor must insert it into a CRLF file, even though the editor is always handed
// the LF kBlock.
const std::string kCrlfBlock = crlf(kBlock);

// The profile file apply writes, compared byte for byte; its model_context_window is the one the
// fixture's context() yields.
const std::string kProfile =
    "model = \"qwen3.8-27b\"\n"
    "model_provider = \"velmora\"\n"
    "model_context_window = 131072\n"
    "model_reasoning_summary = \"none\"\n"
    "web_search = \"disabled\"\n"
    "\n"
    "[analytics]\n"
    "enabled = false\n";

// Each case gives the whole expected file, so any byte changed outside the edited entries fails.
// An appended block follows one blank line, e.g. "model = \"o3\"" with no line end gains "\n\n"
// before the block.
TEST(CodexEdit, SplicesOnlyTheEntriesItChanges) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    // Expected values of removed_profile_table and removed_profile_selection.
    bool removed_table;
    bool removed_selection;
  } cases[] = {
      {"empty file", "", kBlock, false, false},
      {"user settings are kept and the provider is appended",
       "# my codex\nmodel = \"o3\"  # fast\n\n[model_providers.other]\nname = \"Other\"\n",
       "# my codex\nmodel = \"o3\"  # fast\n\n[model_providers.other]\nname = \"Other\"\n\n" + kBlock, false, false},
      {"no final line feed", "model = \"o3\"", "model = \"o3\"\n\n" + kBlock, false, false},
      {"old profile forms go, the rest stays",
       "# top\nprofile = \"velmora\"\napproval = \"never\"\n\n[profiles.velmora]\nmodel = \"x\"\n\n"
       "[profiles.fast]\nmodel = \"o4\"\n",
       "# top\napproval = \"never\"\n\n[profiles.fast]\nmodel = \"o4\"\n\n" + kBlock, true, true},
      {"another profile selection stays", "profile = \"fast\"\n", "profile = \"fast\"\n\n" + kBlock, false, false},
      {"inline profiles table loses only its velmora entry",
       "profiles = { velmora = { model = \"x\" }, fast = { model = \"o4\" } }  # keep\nx = 1\n",
       "profiles = { fast = { model = \"o4\" } }  # keep\nx = 1\n\n" + kBlock, true, false},
      {"inline entries keep their own bytes",
       "profiles = { fast = { t = 0.1, x = 0x1F, s = 'lit' }, velmora = { model = \"x\" } }\n",
       "profiles = { fast = { t = 0.1, x = 0x1F, s = 'lit' } }\n\n" + kBlock, true, false},
      {"the only inline entry leaves an empty table", "profiles = { velmora = {} }\n", "profiles = {}\n\n" + kBlock,
       true, false},
      {"an old provider block is replaced where it stood",
       "a = 1\n\n[model_providers.velmora]\nname = \"Old\"\nbase_url = \"http://x\"\n\n"
       "[model_providers.velmora.auth]\ncommand = \"old\"\n\n# tail comment\n[tui]\nx = 2\n",
       "a = 1\n\n" + kBlock + "\n# tail comment\n[tui]\nx = 2\n", false, false},
      {"a provider written inline in its table is replaced",
       "[model_providers]\nvelmora = { name = \"Old\" }\nother = { name = \"O\" }\n",
       "[model_providers]\nother = { name = \"O\" }\n\n" + kBlock, false, false},
      {"an inline model_providers table gets the provider inline, in the block's key order",
       "model_providers = { other = { name = 'O' }, velmora = { name = \"Old\" } } # mine\n",
       "model_providers = { other = { name = 'O' }, velmora = { name = \"Velmora\", "
       "base_url = \"http://127.0.0.1:47821/v1\", wire_api = \"responses\", auth = { "
       "command = \"/opt/kiv/bin/kiv\", args = [\"token\"], timeout_ms = 30000, "
       "refresh_interval_ms = 3600000 } } } # mine\n",
       false, false},
      {"a byte-order mark does not shift an inline edit on the first line",
       "\xEF\xBB\xBFprofiles = { velmora = { m = 1 }, fast = { m = 2 } }\n",
       "\xEF\xBB\xBFprofiles = { fast = { m = 2 } }\n\n" + kBlock, true, false},
      {"a CRLF file keeps its lines and gets the block with CRLF ends",
       "a = 1\r\n\r\n[profiles.velmora]\r\nm = 1\r\n[b]\r\nc = 2\r\n", "a = 1\r\n\r\n[b]\r\nc = 2\r\n\r\n" + kCrlfBlock,
       true, false},
      {"a CRLF file without its final line end", "a = 1\r\nb = 2", "a = 1\r\nb = 2\r\n\r\n" + kCrlfBlock, false, false},
      {"an old provider block in a CRLF file is replaced with CRLF lines",
       "a = 1\r\n\r\n[model_providers.velmora]\r\nname = \"Old\"\r\n\r\n[tui]\r\nx = 2\r\n",
       "a = 1\r\n\r\n" + kCrlfBlock + "\r\n[tui]\r\nx = 2\r\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodexEdit edit = edit_codex_config(c.before, kBlock);
    // ASSERT returns from the whole test, so a case that isn't Edited also skips every later case;
    // detail is streamed to show the parser's message.
    ASSERT_EQ(edit.outcome, CodexEdit::Outcome::Edited) << edit.detail;
    EXPECT_EQ(edit.text, c.after);
    EXPECT_EQ(edit.removed_profile_table, c.removed_table);
    EXPECT_EQ(edit.removed_profile_selection, c.removed_selection);
    // The result holds the provider's values, and a second edit changes nothing.
    toml::table parsed = toml::parse(edit.text);
    // value_or gives an empty string when the path is missing, so a missing provider shows up as a
    // mismatch.
    EXPECT_EQ(parsed["model_providers"]["velmora"]["base_url"].value_or(std::string()), "http://127.0.0.1:47821/v1");
    EXPECT_EQ(parsed["model_providers"]["velmora"]["auth"]["args"][0].value_or(std::string()), "token");
    // The first edit already removed the old forms and wrote the block, so a second edit must
    // return the same bytes and report no removal.
    CodexEdit again = edit_codex_config(edit.text, kBlock);
    EXPECT_EQ(again.text, edit.text);
    EXPECT_FALSE(again.removed_profile_table || again.removed_profile_selection);
  }
}

// The provider as an inline model_providers table gets it: the block's keys
// in the block's order, each value spelled as the block spells it.
const std::string kInlineEntry =
    "velmora = { name = \"Velmora\", base_url = \"http://127.0.0.1:47821/v1\", wire_api = \"responses\", "
    "auth = { command = \"/opt/kiv/bin/kiv\", args = [\"token\"], timeout_ms = 30000, "
    "refresh_interval_ms = 3600000 } }";

// config.toml files whose providers are inline tables or dotted keys, and
// what the first edit makes of them; every later edit must find those bytes.
const struct InlineOrDottedCase {
  const char* name;
  std::string before;
  std::string after;
} kInlineOrDottedCases[] = {
    {"a dotted velmora key in an inline table", "model_providers = { velmora.d = {} }\n",
     "model_providers = { " + kInlineEntry + " }\n"},
    {"dotted velmora keys around another provider",
     "model_providers = { velmora.name = \"Old\", other = { name = 'O' }, velmora.auth.command = \"old\" }\n",
     "model_providers = { other = { name = 'O' }, " + kInlineEntry + " }\n"},
    {"quoted keys", "model_providers = { \"velmora\" = { name = \"Old\" }, 'other' = {} } # mine\n",
     "model_providers = { 'other' = {}, " + kInlineEntry + " } # mine\n"},
    {"a quoted first part of a dotted key", "model_providers={'velmora'.auth={},o={}}\n",
     "model_providers={o={}, " + kInlineEntry + "}\n"},
    {"an empty inline table", "model_providers = {}\n", "model_providers = { " + kInlineEntry + " }\n"},
    {"another provider's dotted keys keep their bytes",
     "model_providers = { other.name = \"O\", other.auth = { command = \"x\" } }\n",
     "model_providers = { other.name = \"O\", other.auth = { command = \"x\" }, " + kInlineEntry + " }\n"},
    {"a CRLF file", "model_providers = { velmora.d = {} }\r\nx = 1\r\n",
     "model_providers = { " + kInlineEntry + " }\r\nx = 1\r\n"},
    {"dotted velmora keys in an inline profiles table too",
     "profiles = { velmora.model = \"x\", fast = { model = \"o4\" } }\nmodel_providers = { velmora.auth = {} }\n",
     "profiles = { fast = { model = \"o4\" } }\nmodel_providers = { " + kInlineEntry + " }\n"},
    {"dotted root keys",
     "model_providers.velmora.name = \"Old\"\nmodel_providers.other = { name = \"O\" }\n\n[tui]\nx = 1\n",
     "model_providers.other = { name = \"O\" }\n\n[tui]\nx = 1\n\n" + kBlock},
    {"a dotted root key with an inline value", "model_providers.velmora = { name = \"Old\" }\n", kBlock},
    {"dotted keys under a [model_providers] header",
     "[model_providers]\nvelmora.name = \"Old\"\nvelmora.auth.command = \"x\"\nother.name = \"O\"\n",
     "[model_providers]\nother.name = \"O\"\n\n" + kBlock},
};

// Unlike the cases above, these providers sit in inline tables or dotted keys, and each case
// checks that the editor's own output is found again on a second edit.
TEST(CodexEdit, InlineAndDottedProvidersAreWrittenAsALaterEditFindsThem) {
  for (const InlineOrDottedCase& c : kInlineOrDottedCases) {
    SCOPED_TRACE(c.name);
    CodexEdit edit = edit_codex_config(c.before, kBlock);
    ASSERT_EQ(edit.outcome, CodexEdit::Outcome::Edited) << edit.detail;
    EXPECT_EQ(edit.text, c.after);
    CodexEdit again = edit_codex_config(edit.text, kBlock);
    // ASSERT here too ends the whole test at the first case a second edit can't handle.
    ASSERT_EQ(again.outcome, CodexEdit::Outcome::Edited) << again.detail;
    EXPECT_EQ(again.text, edit.text);
  }
}

TEST(CodexEdit, RefusesWhatItMustNotRewrite) {
  // "a = " has no value, so parsing fails and detail must carry the parser's message.
  CodexEdit bad = edit_codex_config("a = \n", kBlock);
  EXPECT_EQ(bad.outcome, CodexEdit::Outcome::InvalidToml);
  EXPECT_FALSE(bad.detail.empty());
  // An integer, a string and an array each give ProvidersNotTable rather than InvalidToml, since
  // all three are valid TOML.
  for (const char* text : {"model_providers = 5\n", "model_providers = \"x\"\n", "model_providers = [1]\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(edit_codex_config(text, kBlock).outcome, CodexEdit::Outcome::ProvidersNotTable);
  }
}

// Paths under the fixture's temporary home_, so every test touches only that folder.
class CodexTest : public SetupTest {
 protected:
  fs::path config() const { return home_ / ".codex" / "config.toml"; }
  fs::path profile() const { return home_ / ".codex" / "velmora.config.toml"; }
  fs::path skill() const { return home_ / ".agents" / "skills" / "velmora" / "SKILL.md"; }
  // The closing lines of every apply; a second apply that finds all three files already in place
  // prints only these (checked at 301 and 326).
  std::string tail() const {
    return "Installed the Velmora skill, so the agent knows how kiv works.\n"
           "Start Codex with `codex --profile velmora` to use Velmora.\n"
           "To undo this later: kiv setup codex --undo\n";
  }
};

// A dry run (last argument false) prints both files and the skill's path; names_in(home_) staying
// empty shows nothing was created.
TEST_F(CodexTest, PrintsBothFilesAndTouchesNothing) {
  const std::string expected =
      "Add to " + path_text(config()) + ":\n\n" + kBlock + "\n" + "Write " + path_text(profile()) + ":\n\n" + kProfile +
      "\n" + "Skill: " + path_text(skill()) +
      " (written by --apply). The Velmora skill tells the agent how kiv works and how to fix it.\n\n"
      "Run `kiv setup codex --apply` to write all three, then start Codex with `codex --profile velmora`.\n";
  EXPECT_EQ(setup_harness(env_, Harness::Codex, context(), false), expected);
  EXPECT_TRUE(names_in(home_).empty());
}

TEST_F(CodexTest, ApplyOnAMissingFolderWritesAllThree) {
  // On a missing folder apply writes all three files and reports no backup, since there was
  // nothing to back up.
  EXPECT_EQ(apply(Harness::Codex), "Wrote " + path_text(config()) + "\nWrote " + path_text(profile()) + "\nWrote " +
                                       path_text(skill()) + "\n" + tail());
  EXPECT_EQ(read_file(config()), kBlock);
  EXPECT_EQ(read_file(profile()), kProfile);
  // A second apply changes nothing, so it prints no "Wrote" or "Backed up" lines.
  EXPECT_EQ(apply(Harness::Codex), tail());
}

TEST_F(CodexTest, ApplyRemovesOldFormsBeforeWriting) {
  write_file(config(), "profile = \"velmora\"\n[profiles.velmora]\nmodel = \"x\"\n");
  std::string out = apply(Harness::Codex);
  // Removal notes come first, then the backup of the file as it was, then the write; the stamp in
  // the backup name comes from the environment's clock.
  EXPECT_TRUE(
      out.starts_with("Removed the old [profiles.velmora] table\n"
                      "Removed `profile = \"velmora\"`, which Codex no longer supports\n"
                      "Backed up " +
                      path_text(config()) + " to " + path_text(config()) + ".kiv-backup-1700000000\nWrote " +
                      path_text(config()) + "\n"));
  EXPECT_EQ(read_file(config()), kBlock);
}

TEST_F(CodexTest, ApplyRunTwiceOnInlineOrDottedProvidersLeavesOneBackup) {
  for (const InlineOrDottedCase& c : kInlineOrDottedCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty .codex folder, so backups from the previous case can't affect
    // the count checked below.
    fs::remove_all(config().parent_path());
    write_file(config(), c.before);
    env_.fixed_now = 1700000000;
    std::string first = apply(Harness::Codex);
    EXPECT_NE(first.find("Backed up " + path_text(config()) + " to "), std::string::npos) << first;
    // A later stamp, so a second backup would have a name of its own.
    env_.fixed_now = 1700000100;
    EXPECT_EQ(apply(Harness::Codex), tail());
    EXPECT_EQ(read_file(config()), c.after);
    // Exactly one backup proves the second apply found the provider as the first apply wrote it
    // and left the file alone.
    EXPECT_EQ(names_in(config().parent_path()),
              (std::vector<std::string>{"config.toml", "config.toml.kiv-backup-1700000000", "velmora.config.toml"}));
  }
}

// Each refusal is a Misconfigured error that leaves config.toml unchanged and creates no backup
// beside it.
TEST_F(CodexTest, RefusedFilesStayByteForByte) {
  struct Case {
    const char* content;
    std::string message;
  } cases[] = {
      {"[a\nb = 1\n", path_text(config()) + " isn't valid TOML, so kiv won't rewrite it: "},
      {"model_providers = 5\n", "model_providers in " + path_text(config()) + " isn't a table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(config(), c.content);
    // Apply (last argument true) on a file the editor refuses.
    auto result = setup_harness(env_, Harness::Codex, context(), true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Misconfigured);
    EXPECT_TRUE(result.error().text().starts_with(c.message)) << result.error().text();
    EXPECT_EQ(read_file(config()), c.content);
    EXPECT_EQ(names_in(config().parent_path()), std::vector<std::string>{"config.toml"});
  }
}

TEST_F(CodexTest, ProgramPathIsAnEscapedLiteralAndTheWindowFollowsThePlan) {
  // A program path with backslashes and a double quote checks escaping in the generated TOML basic
  // string.
  SetupContext ctx = make_setup_context("http://127.0.0.1:47821", "C:\\Tools\\k\"iv.exe", CredentialPlan::Agent);
  std::string block = codex_provider_block(ctx);
  // Each backslash and the quote gain a backslash, so C:\Tools\k"iv.exe is written as
  // "C:\\Tools\\k\"iv.exe".
  EXPECT_NE(block.find("command = \"C:\\\\Tools\\\\k\\\"iv.exe\"\n"), std::string::npos);
  toml::table parsed = toml::parse(block);
  // Parsing the block back must give the original path, so the escaping round-trips.
  EXPECT_EQ(parsed["model_providers"]["velmora"]["auth"]["command"].value_or(std::string()), "C:\\Tools\\k\"iv.exe");
  // CredentialPlan::Agent gives a 262144-token window, unlike the 131072 in kProfile for the
  // fixture's context().
  EXPECT_NE(codex_profile_text(ctx).find("model_context_window = 262144\n"), std::string::npos);
}

}  // namespace
