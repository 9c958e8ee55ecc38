/*
 * Tests setup's helpers and command flow against the SetupTest fixture's temporary home and fixed
 * clock. Covered are JSON reading and pretty writing, shell quoting, folder choice from
 * environment variables, write_with_backup's backups, the skill's path and text, the plan note,
 * the key command in each harness text, partial failures, and files written into non-ASCII folders
 * that undo removes again. Pure functions use plain TEST, and file tests use fixtures derived from
 * SetupTest, so each test gets its own fixture object and TempDir. Variables normally go into
 * env_.env_snapshot only. NonAsciiFolderTest also sets the real process variable and puts it back
 * in TearDown.
 */
#include "setup/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cstring>
#include <fstream>

#include "platform/paths.h"
#include "setup/claude_code.h"
#include "setup/codex.h"
#include "setup/hermes.h"
#include "setup/opencode.h"
#include "setup/setup_fixture.h"
#include "setup/undo.h"
#include "testing/environment.h"
#include "text.h"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Each vector case pairs a compact JSON input with the exact text to_pretty_json must produce.
// KIV_SOURCE_DIR is a string macro, so the file is found whatever the working directory is.
TEST(PrettyJson, MatchesTheSharedVectors) {
  std::ifstream in(KIV_SOURCE_DIR "/tests/vectors/json_pretty.json");
  ASSERT_TRUE(in) << "missing " KIV_SOURCE_DIR "/tests/vectors/json_pretty.json";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json::value vectors = json::parse(text);
  const json::array& cases = vectors.at("cases").as_array();
  // Without this check, an empty case list would let the loop pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const json::value& c : cases) {
    std::string input(c.at("input").as_string());
    SCOPED_TRACE(input);
    EXPECT_EQ(to_pretty_json(json::parse(input)), std::string(c.at("pretty").as_string()));
  }
}

// Paths made only of letters, digits and the listed punctuation pass through unchanged, and so
// does an empty string. Anything else, such as a blank or an apostrophe, makes the whole string
// wrapped in double quotes rather than escaped character by character.
TEST(ShellQuote, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"/usr/local/bin/kiv", "/usr/local/bin/kiv"},
      {"C:\\Users\\ann\\kiv.exe", "C:\\Users\\ann\\kiv.exe"},
      {"a%+,-./:=@\\_Z9", "a%+,-./:=@\\_Z9"},
      {"/home/ann/my tools/kiv", "\"/home/ann/my tools/kiv\""},
      {"/home/jos\xC3\xA9/kiv", "\"/home/jos\xC3\xA9/kiv\""},
      {"/tmp/it's", "\"/tmp/it's\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shell_quote(c.in), c.out);
  }
}

class SetupHelpers : public SetupTest {};

// The variable is trimmed and used only when something other than white space is left. So "   "
// falls back to the parts joined under home_, while " /srv/codex " becomes /srv/codex.
TEST_F(SetupHelpers, DirFromEnvOrHomeUsesTheVariableUnchanged) {
  EXPECT_EQ(dir_from_env_or_home(env_, "CODEX_HOME", {".codex"}), home_ / ".codex");
  EXPECT_EQ(dir_from_env_or_home(env_, "PI_CODING_AGENT_DIR", {".omp", "agent"}), home_ / ".omp" / "agent");
  env_.env_snapshot["CODEX_HOME"] = "   ";
  EXPECT_EQ(dir_from_env_or_home(env_, "CODEX_HOME", {".codex"}), home_ / ".codex");
  env_.env_snapshot["CODEX_HOME"] = " /srv/codex ";
  EXPECT_EQ(dir_from_env_or_home(env_, "CODEX_HOME", {".codex"}), fs::path("/srv/codex"));
}

// Numbers setup doesn't own come back with their exact value: each of these
// doubles parses one unit in the last place off with Boost.JSON's default.
TEST_F(SetupHelpers, NumbersComeBackExactly) {
  // from_chars gives the correctly rounded double, so equality means read_json_file reached the
  // same bits. Each value is checked at top level and inside a nested array, then again after a
  // to_pretty_json round trip.
  const char* doubles[] = {
      "9.452706955539223e+26",    "-1.9934908051011654e+189", "1.1430767782883795e-192",
      "-1.0442758598704387e-216", "1.9162297225132058e+173",  "2.1542687414875476e-293",
      "-3.156233559702614e-80",   "-2.581396403146781e-139",  "3.846094024344204e+245",
  };
  const fs::path path = root_ / "s.json";
  for (const char* text : doubles) {
    SCOPED_TRACE(text);
    write_file(path, std::string("{\"n\": ") + text + ", \"deep\": {\"list\": [" + text + "]}}");
    auto settings = read_json_file(path);
    ASSERT_TRUE(settings) << settings.error().text();
    double want = 0;
    std::from_chars(text, text + std::strlen(text), want);
    EXPECT_EQ(settings->at("n").as_double(), want);
    EXPECT_EQ(settings->at("deep").at("list").at(0).as_double(), want);
    // Written and read again: the same value.
    write_file(path, to_pretty_json(*settings));
    EXPECT_EQ(read_json_file(path)->at("n").as_double(), want);
  }
}

// A valid object nested 40 levels deep is a settings file like any other;
// past the reader's limit the refusal says what is wrong.
TEST_F(SetupHelpers, DeepNestingIsReadAndTooDeepSaysSo) {
  const fs::path path = root_ / "s.json";
  // Builds the given number of nested objects around a 1; nested(2) is {"a":{"a":1}}.
  auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "{\"a\":";
    text += "1";
    for (int i = 0; i < levels; ++i) text += "}";
    return text;
  };
  write_file(path, nested(40));
  auto forty = read_json_file(path);
  ASSERT_TRUE(forty) << forty.error().text();
  write_file(path, to_pretty_json(*forty));
  auto again = read_json_file(path);
  ASSERT_TRUE(again) << again.error().text();
  // The pretty text parses back to an equal value, so rewriting a 40-level file changes nothing in
  // it.
  EXPECT_EQ(*again, *forty);

  // 600 levels is past the 512-level limit the message names. The result is Misconfigured, not a
  // read failure, so the user is pointed to adding the settings by hand.
  write_file(path, nested(600));
  auto too_deep = read_json_file(path);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().kind, ErrorKind::Misconfigured);
  EXPECT_EQ(too_deep.error().text(), path_text(path) +
                                         " nests objects and arrays more than 512 levels deep, so kiv won't rewrite "
                                         "it. Run this command without --apply and add the settings by hand");
}

TEST_F(SetupHelpers, ReadJsonFileAcceptsOnlyOnePlainObject) {
  const fs::path path = root_ / "s.json";
  // Every refused shape gets this same message, whatever the actual problem was.
  const std::string refused = path_text(path) +
                              " isn't a plain JSON object (it may have comments), so kiv won't "
                              "rewrite it. Run this command without --apply and add the settings "
                              "by hand";
  // A missing file, an empty one and one of only white space all read as an empty object with no
  // keys, and a CRLF after the object is accepted. Any other shape is refused, including a number
  // beyond double's range.
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    const char* keys;                    // the members' keys in order, or null when refused
  } cases[] = {
      {"missing", std::nullopt, ""},
      {"empty", "", ""},
      {"white space", " \n\t\r\n", ""},
      {"order kept", "{\"z\":1,\"a\":2,\"m\":3}\r\n", "z,a,m"},
      {"array", "[]", nullptr},
      {"string", "\"x\"", nullptr},
      {"more text after", "{} {}", nullptr},
      {"comment", "{\n// c\n\"a\":1}", nullptr},
      {"trailing comma", "{\"a\":1,}", nullptr},
      {"not json", "nope", nullptr},
      {"number out of range", "{\"a\":[1e400]}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first lets the missing case run even after an earlier case wrote it.
    fs::remove(path);
    if (c.content) write_file(path, *c.content);
    auto result = read_json_file(path);
    if (c.keys == nullptr) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, ErrorKind::Misconfigured);
      EXPECT_EQ(result.error().text(), refused);
      continue;
    }
    ASSERT_TRUE(result) << result.error().text();
    std::string keys;
    // Joining the keys in iteration order checks that members keep file order (z,a,m) rather than
    // being sorted.
    for (const auto& m : *result) keys += (keys.empty() ? "" : ",") + std::string(m.key());
    EXPECT_EQ(keys, c.keys);
  }
}

// Bad UTF-8 and a folder at the path are read failures (kind Failed, "couldn't read"), unlike the
// Misconfigured refusal for text that isn't a plain object. Only the message start is fixed, since
// the system's reason follows the colon.
TEST_F(SetupHelpers, ReadJsonFileReportsUnreadableFiles) {
  const fs::path path = root_ / "s.json";
  write_file(path, "{\"a\":\"\xff\"}");
  auto not_utf8 = read_json_file(path);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind, ErrorKind::Failed);
  EXPECT_TRUE(not_utf8.error().text().starts_with("couldn't read " + path_text(path) + ": "));

  fs::create_directories(root_ / "dir.json");
  auto directory = read_json_file(root_ / "dir.json");
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().text().starts_with("couldn't read " + path_text(root_ / "dir.json") + ": "));
}

// The third argument is the time used in the backup's name, so replacing "one" at time 102 keeps
// it as settings.json.kiv-backup-102.
TEST_F(SetupHelpers, WriteWithBackupCreatesBacksUpAndSkipsSameBytes) {
  const fs::path path = root_ / "a" / "b" / "settings.json";
  std::string log;
  ASSERT_TRUE(write_with_backup(path, "one", 100, log));
  EXPECT_EQ(log, "Wrote " + path_text(path) + "\n");
  EXPECT_EQ(read_file(path), "one");

  log.clear();
  // The bytes match what is on disk, so nothing is written, backed up or logged, even with a
  // different time.
  ASSERT_TRUE(write_with_backup(path, "one", 101, log));
  EXPECT_EQ(log, "");
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"settings.json"});

  // The log was left empty by the skipped write, so the expected text needs no clear before this
  // step.
  ASSERT_TRUE(write_with_backup(path, "two", 102, log));
  const fs::path backup = path.parent_path() / "settings.json.kiv-backup-102";
  EXPECT_EQ(log, "Backed up " + path_text(path) + " to " + path_text(backup) + "\nWrote " + path_text(path) + "\n");
  EXPECT_EQ(read_file(backup), "one");
  EXPECT_EQ(read_file(path), "two");

  // A second change within the same second keeps that older backup and adds
  // one under the next free name, which sorts after it.
  log.clear();
  ASSERT_TRUE(write_with_backup(path, "three", 102, log));
  const fs::path second = path.parent_path() / "settings.json.kiv-backup-102-2";
  EXPECT_EQ(log, "Backed up " + path_text(path) + " to " + path_text(second) + "\nWrote " + path_text(path) + "\n");
  EXPECT_EQ(read_file(backup), "one");
  EXPECT_EQ(read_file(second), "two");
  EXPECT_EQ(read_file(path), "three");
  EXPECT_EQ(names_in(path.parent_path()), (std::vector<std::string>{"settings.json", "settings.json.kiv-backup-102",
                                                                    "settings.json.kiv-backup-102-2"}));
}

// Each failing step names itself. A file standing where a parent folder must go fails at "create"
// for the missing folder. A folder at the target path fails at "back up", since the backup step
// comes before the write.
TEST_F(SetupHelpers, WriteWithBackupReportsEachFailure) {
  write_file(root_ / "blocker", "a file where a folder should be");
  std::string log;
  auto no_folder = write_with_backup(root_ / "blocker" / "x" / "f.json", "x", 1, log);
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().text().starts_with("couldn't create " + path_text(root_ / "blocker" / "x") + ": "));

  fs::create_directories(root_ / "folder");
  auto no_backup = write_with_backup(root_ / "folder", "x", 1, log);
  ASSERT_FALSE(no_backup);
  EXPECT_TRUE(no_backup.error().text().starts_with("couldn't back up " + path_text(root_ / "folder") + ": "));
  // Neither failure added a line to the log.
  EXPECT_EQ(log, "");
}

// The table is the whole output for Other with a known plan, so any change in wording or column
// spacing fails here. With apply true the output only gains the leading sentence, and home_ stays
// empty.
TEST_F(SetupHelpers, OtherPrintsTheSettingsAndWritesNothing) {
  const std::string table =
      "Settings for your harness:\n\n"
      "OpenAI base URL     http://127.0.0.1:47821/v1      (Chat Completions and Responses)\n"
      "Anthropic base URL  http://127.0.0.1:47821         (Messages)\n"
      "Model               qwen3.8-27b\n"
      "Context window      131072 tokens\n"
      "Max output          32000 tokens\n"
      "API key command     /opt/kiv/bin/kiv token\n\n"
      "If it can only take a fixed key, paste what `kiv token` prints, and run `kiv token` once after\n"
      "each login so the proxy is running.\n"
      "That key only works on this computer, through kiv.\n";
  EXPECT_EQ(setup_harness(env_, Harness::Other, context(), false), table);
  EXPECT_EQ(setup_harness(env_, Harness::Other, context(), true),
            "kiv doesn't write config for this harness, so nothing was changed.\n\n" + table);
  EXPECT_TRUE(names_in(home_).empty());

  // On the Agent plan the window doubles to 262144 while max output stays at 32000.
  auto agent = setup_harness(env_, Harness::Other, context(CredentialPlan::Agent), false);
  ASSERT_TRUE(agent);
  EXPECT_NE(agent->find("Context window      262144 tokens\n"), std::string::npos);
  EXPECT_NE(agent->find("Max output          32000 tokens\n"), std::string::npos);
}

// For each plan and every harness, the note appears exactly when the plan is unknown. An unknown
// plan gets the same 131072 window as Day and Chat.
TEST_F(SetupHelpers, UnknownPlanStartsWithTheNote) {
  const std::string note =
      "Note: couldn't read your plan, so the context window is set to 131072 tokens. On the Agent "
      "plan, run this again after `kiv pair` to get 262144.\n\n";
  struct Case {
    const char* name;
    std::optional<CredentialPlan> plan;
    bool note;
    std::uint32_t window;
  } cases[] = {{"day", CredentialPlan::Day, false, 131072},
               {"chat", CredentialPlan::Chat, false, 131072},
               {"agent", CredentialPlan::Agent, false, 262144},
               {"unknown", std::nullopt, true, 131072}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupContext ctx = context(c.plan);
    EXPECT_EQ(ctx.context_window, c.window);
    EXPECT_EQ(ctx.plan_known, !c.note);
    for (Harness h : kAllHarnesses) {
      SCOPED_TRACE(std::string(harness_value(h)));
      auto text = setup_harness(env_, h, ctx, false);
      ASSERT_TRUE(text);
      EXPECT_EQ(text->starts_with(note), c.note);
      // The plug-in texts carry no window until they are written.
      if (h != Harness::OpenCode && h != Harness::Omp) {
        EXPECT_NE(text->find(std::to_string(c.window)), std::string::npos);
      }
    }
  }
}

// An absolute variable value is used as the base as it stands, and "~/hh" is expanded against
// home_. Harness::Codex, with no variable of its own set here, falls back to a folder under home_.
TEST_F(SetupHelpers, SkillGoesUnderEachHarnessBaseFolder) {
  env_.env_snapshot["CLAUDE_CONFIG_DIR"] = "/c";
  env_.env_snapshot["PI_CODING_AGENT_DIR"] = "/p";
  env_.env_snapshot["XDG_CONFIG_HOME"] = "/x";
  env_.env_snapshot["HERMES_HOME"] = "~/hh";
  EXPECT_EQ(skill_path(env_, Harness::ClaudeCode), fs::path("/c/skills/velmora/SKILL.md"));
  EXPECT_EQ(skill_path(env_, Harness::Codex), home_ / ".agents" / "skills" / "velmora" / "SKILL.md");
  EXPECT_EQ(skill_path(env_, Harness::OpenCode), fs::path("/x/opencode/skills/velmora/SKILL.md"));
  EXPECT_EQ(skill_path(env_, Harness::Omp), fs::path("/p/skills/velmora/SKILL.md"));
  EXPECT_EQ(skill_path(env_, Harness::Hermes), home_ / "hh" / "skills" / "velmora" / "SKILL.md");
}

// The second install writes nothing, because the bytes are the same, yet it still logs the
// confirmation line.
TEST_F(SetupHelpers, InstallSkillWritesTheTextAndAlwaysSaysSo) {
  const std::string line = "Installed the Velmora skill, so the agent knows how kiv works.\n";
  const fs::path path = skill_path(env_, Harness::Codex);
  std::string log;
  ASSERT_TRUE(install_skill(env_, Harness::Codex, log));
  EXPECT_EQ(log, "Wrote " + path_text(path) + "\n" + line);
  EXPECT_EQ(read_file(path), std::string(SKILL_TEXT));
  log.clear();
  ASSERT_TRUE(install_skill(env_, Harness::Codex, log));
  EXPECT_EQ(log, line);
}

// The skill's "Fix problems" table tells agents how each message starts and
// which status it exits with; both must be the program's own.
TEST(SkillText, ErrorTableAgreesWithTheProgramsMessages) {
  // One documented row: the message start, its one-digit exit status, and whether some program
  // error matched it.
  struct Row {
    std::string start;
    int status;
    bool matched = false;
  };
  std::vector<Row> rows;
  std::string_view text = SKILL_TEXT;
  // Scans SKILL_TEXT line by line for table rows shaped like | `start` | digit. The text between
  // the backticks is the message start, and the first character after "` | " is read as the
  // status; lines of any other shape are skipped.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t lf = text.find('\n', at);
    std::string_view line = text.substr(at, lf == std::string_view::npos ? text.npos : lf - at);
    at = lf == std::string_view::npos ? text.size() : lf + 1;
    if (!line.starts_with("| `")) continue;
    std::size_t close = line.find("` | ", 3);
    if (close == std::string_view::npos) continue;
    std::string_view rest = line.substr(close + 4);
    // Only that single leading digit is read, so "| `x` | 3 |" gives status 3.
    if (rest.empty() || rest.front() < '0' || rest.front() > '9') continue;
    rows.push_back({std::string(line.substr(3, close - 3)), rest.front() - '0'});
  }
  // The program's errors the table must describe. daily_limit appears with and without a value, so
  // both of its texts must find a row.
  const AppError errors[] = {
      AppError::not_paired(),
      AppError::plan_not_paid("no plan"),
      AppError::account_suspended(),
      AppError::device_removed(),
      AppError::relay_unreachable("https://relay.example"),
      AppError::daily_limit(90),
      AppError::daily_limit(std::nullopt),
      AppError::clock_skew(),
      AppError::keychain_unavailable("no Secret Service"),
      AppError::failed("kiv's local proxy didn't start on 127.0.0.1:47821. Run `kiv proxy` to see "
                       "why, or set KIV_PROXY_PORT if that port is taken"),
  };
  for (const AppError& error : errors) {
    const std::string sentence = error.text();
    SCOPED_TRACE(sentence);
    // The first row whose start is a prefix of the sentence is the one whose status is compared.
    auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return sentence.starts_with(r.start); });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->status, error.exit_status());
    row->matched = true;
  }
  // Every row must be matched by some error above, so the table has no line the program never
  // prints.
  for (const Row& row : rows) EXPECT_TRUE(row.matched) << "no program message starts with " << row.start;
}

// Two seconds of slack covers a second boundary passing between the two clock reads.
TEST(UnixNow, IsTheSystemClock) {
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::llabs(static_cast<long long>(unix_now_secs()) - now), 2);
}

}  // namespace

namespace {

class RunSetupTest : public SetupTest {};

// The port in the snapshot flows into the printed URLs. run_setup reads no plan from the fresh
// home, so the plan note comes first.
TEST_F(RunSetupTest, AnUnpairedComputerGetsThePlanNoteAndTheConfiguredPort) {
  env_.env_snapshot["KIV_PROXY_PORT"] = "5123";
  auto text = run_setup(env_, Harness::Other, false, false);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_TRUE(text->starts_with("Note: couldn't read your plan, so the context window is set to 131072 tokens."));
  EXPECT_NE(text->find("OpenAI base URL     http://127.0.0.1:5123/v1 "), std::string::npos);
  // Undo for Other finds nothing to remove and returns this fixed sentence.
  EXPECT_EQ(run_setup(env_, Harness::Other, false, true), "Nothing to undo: `kiv setup other` writes nothing.\n");
}

}  // namespace

namespace {

class KeyCommandTest : public SetupTest {};

// Each text is searched for the key command as that harness's format prints it. Inside a quoted
// string the path's own quotes appear escaped, and the plain table shows them bare.
TEST_F(KeyCommandTest, APathWithABlankIsQuotedInEveryKeyCommand) {
  env_.exe_path = "/my tools/kiv";
  const SetupContext ctx = make_setup_context("http://127.0.0.1:47821", env_.exe_path, CredentialPlan::Chat);
  struct Case {
    Harness harness;
    const char* shown;  // how the key command appears in the printed text
  } cases[] = {
      {Harness::ClaudeCode, R"("apiKeyHelper": "\"/my tools/kiv\" token")"},
      {Harness::Hermes, R"(key_cmd: "\"/my tools/kiv\" token")"},
      {Harness::Other, "API key command     \"/my tools/kiv\" token\n"},
      // Codex runs the bare program with its own argument list.
      {Harness::Codex, "command = \"/my tools/kiv\"\nargs = [\"token\"]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(harness_value(c.harness)));
    auto text = setup_harness(env_, c.harness, ctx, false);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(c.shown), std::string::npos) << *text;
  }
}

class FailureTest : public SetupTest {};

// When a later write of one apply fails, the error is returned and the files
// written before it stay written.
TEST_F(FailureTest, ALaterFailureKeepsWhatWasWritten) {
  struct Case {
    Harness harness;
    fs::path blocked;  // made a folder, so its backup copy fails
    std::vector<fs::path> written;
  } cases[] = {
      {Harness::ClaudeCode, skill_path(env_, Harness::ClaudeCode), {claude_settings_path(env_)}},
      {Harness::Codex, codex_profile_path(env_), {codex_config_path(env_)}},
      {Harness::OpenCode,
       skill_path(env_, Harness::OpenCode),
       {opencode_plugin_path(env_), opencode_dir(env_) / "opencode.json"}},
      {Harness::Hermes, skill_path(env_, Harness::Hermes), {hermes_config_path(env_)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(harness_value(c.harness)));
    // Starting each case from an empty home keeps one harness's files from satisfying the next
    // case.
    fs::remove_all(home_);
    fs::create_directories(c.blocked / "child");
    auto result = setup_harness(env_, c.harness, context(), true);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with("couldn't back up " + path_text(c.blocked) + ": "))
        << result.error().text();
    for (const fs::path& path : c.written) {
      std::optional<std::string> text = read_file(path);
      ASSERT_TRUE(text) << path;
      EXPECT_TRUE(mentions_kiv(env_.exe_path, *text)) << path;
    }
  }
}

}  // namespace

namespace {

class NonAsciiFolderTest : public SetupTest {
 protected:
  // Puts back every variable set_variable changed and unsets those that were absent, so later
  // tests see the original environment.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        kivtest::set_env(name, *value);
      } else {
        kivtest::unset_env(name);
      }
    }
  }
  // Sets the variable in the process environment and takes it into the run
  // context from there, as kiv's start does.
  void set_variable(const std::string& name, const std::string& value) {
    // Only the first value is saved, so a variable set twice is restored to its value from before
    // the test.
    if (!saved_.contains(name)) saved_[name] = process_env(name.c_str());
    kivtest::set_env(name, value);
    // Clearing the snapshot drops the previous case's variable, so only this case's folder can
    // steer where the files go.
    env_.env_snapshot.clear();
    // The value is read back from the process environment, the way kiv's start reads it, rather
    // than copied from the argument.
    env_.env_snapshot[name] = process_environment()[name];
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

// Folders named in UTF-8 by the environment get the files, and the printed
// paths are those folders as given; undo finds the files there again.
TEST_F(NonAsciiFolderTest, FilesLandInTheFolderTheEnvironmentNames) {
  // The expected paths are built with the platform's preferred separator, so they match the
  // printed texts.
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  // Latin, Cyrillic and CJK letters and one character beyond the BMP.
  const std::string base = path_text(root_) + sep +
                           "J\xC3\xB3s\xC3\xA9 \xD0\x9F\xD1\x91\xD1\x82\xD1\x80 "
                           "\xE5\xB1\xB1\xE7\x94\xB0 \xF0\x9F\x94\x91";
  struct Case {
    Harness harness;
    const char* variable;
    const char* folder;
    std::vector<std::string> files;  // under the folder, '/' standing for the separator
  } cases[] = {
      {Harness::Hermes, "HERMES_HOME", "hermes", {"config.yaml", "skills/velmora/SKILL.md"}},
      {Harness::Hermes, "LOCALAPPDATA", "local", {"hermes/config.yaml", "hermes/skills/velmora/SKILL.md"}},
      {Harness::Codex, "CODEX_HOME", "codex", {"config.toml", "velmora.config.toml"}},
      {Harness::ClaudeCode, "CLAUDE_CONFIG_DIR", "claude", {"settings.json", "skills/velmora/SKILL.md"}},
      {Harness::OpenCode,
       "XDG_CONFIG_HOME",
       "xdg",
       {"opencode/plugins/velmora.ts", "opencode/opencode.json", "opencode/skills/velmora/SKILL.md"}},
      {Harness::Omp, "PI_CODING_AGENT_DIR", "omp", {"extensions/velmora.ts", "skills/velmora/SKILL.md"}},
  };
  // Each case applies through run_setup, then checks for a "Wrote" line and a regular file at
  // every listed path. It then undoes and checks that undo's text names the folder and that the
  // files are gone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    const std::string folder = base + sep + c.folder;
    set_variable(c.variable, folder);
    ASSERT_EQ(env_.env_snapshot[c.variable], folder);
    auto applied = run_setup(env_, c.harness, true, false);
    ASSERT_TRUE(applied) << applied.error().text();
    std::vector<fs::path> written;
    for (std::string file : c.files) {
      // The lists use '/', which is replaced here so the expected "Wrote" line matches the path as
      // printed.
      std::replace(file.begin(), file.end(), '/', sep[0]);
      const std::string text = folder + sep + file;
      EXPECT_NE(applied->find("Wrote " + text + "\n"), std::string::npos) << *applied;
      // path_from_utf8 turns the UTF-8 text into a path, so the existence checks look at the same
      // folder the printed text names.
      written.push_back(path_from_utf8(text));
      EXPECT_TRUE(fs::is_regular_file(written.back())) << text;
    }
    auto undone = run_setup(env_, c.harness, false, true);
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_NE(undone->find(folder + sep), std::string::npos) << *undone;
    for (const fs::path& file : written) EXPECT_FALSE(fs::exists(file)) << path_text(file);
  }
}

}  // namespace
