/*
 * Checks the settings setup through the SetupTest fixture: the printed patch, the file an apply
 * writes, how members keep or change their order on merge, which files are refused untouched, and
 * the warnings that end both outputs. Member order is checked with keys(), because merge order is
 * part of the behaviour.
 */
#include "setup/claude_code.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "setup/setup_fixture.h"
#include "text.h"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The patch as to_pretty_json prints it for the fixture's default context: proxy at port 47821,
// program at /opt/kiv/bin/kiv, a 131072-token window.
const char kPatch[] = R"({
  "apiKeyHelper": "/opt/kiv/bin/kiv token",
  "skipWebFetchPreflight": true,
  "env": {
    "ANTHROPIC_BASE_URL": "http://127.0.0.1:47821",
    "ANTHROPIC_MODEL": "qwen3.8-27b",
    "ANTHROPIC_DEFAULT_FABLE_MODEL": "qwen3.8-27b",
    "ANTHROPIC_DEFAULT_OPUS_MODEL": "qwen3.8-27b",
    "ANTHROPIC_DEFAULT_SONNET_MODEL": "qwen3.8-27b",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL": "qwen3.8-27b",
    "CLAUDE_CODE_SUBAGENT_MODEL": "qwen3.8-27b",
    "CLAUDE_CODE_MAX_CONTEXT_TOKENS": "131072",
    "CLAUDE_CODE_MAX_OUTPUT_TOKENS": "32000",
    "CLAUDE_CODE_API_KEY_HELPER_TTL_MS": "3600000",
    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
    "CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS": "1"
  }
}
)";

class ClaudeCodeTest : public SetupTest {
 protected:
  fs::path settings() const { return home_ / ".claude" / "settings.json"; }
  fs::path skill() const { return home_ / ".claude" / "skills" / "velmora" / "SKILL.md"; }
  // The closing lines of an apply; the undo line comes after claude_code_text's log, since the
  // warnings case expects warnings between it and the restart line.
  std::string tail() const {
    return "Installed the Velmora skill, so the agent knows how kiv works.\n"
           "Restart Claude Code to use Velmora.\n"
           "To undo this later: kiv setup claude-code --undo\n";
  }
  json::object written() const { return json::parse(*read_file(settings())).as_object(); }
  // Comma-joined member names in stored order, e.g. "a,env,b".
  static std::string keys(const json::object& o) {
    std::string out;
    for (const auto& m : o) out += (out.empty() ? "" : ",") + std::string(m.key());
    return out;
  }
};

TEST_F(ClaudeCodeTest, PrintsThePatchAndTouchesNothing) {
  const std::string expected =
      "Merge into " + path_text(settings()) + ":\n\n" + kPatch + "\n" + "Skill: " + path_text(skill()) +
      " (written by --apply). The Velmora skill tells the agent how kiv works and how to fix it.\n\n"
      "Run `kiv setup claude-code --apply` to write both. Claude Code runs `kiv token` at startup, "
      "every hour, and after a 401; it starts kiv's local proxy and prints the key for it.\n";
  EXPECT_EQ(setup_harness(env_, Harness::ClaudeCode, context(), false), expected);
  // A dry run creates nothing under the home folder.
  EXPECT_TRUE(names_in(home_).empty());
}

TEST_F(ClaudeCodeTest, AgentPlanGetsTheLargeWindow) {
  // The Agent plan changes only the context window; output tokens stay 32000.
  json::object patch = claude_settings_patch(context(CredentialPlan::Agent));
  EXPECT_EQ(patch["env"].as_object()["CLAUDE_CODE_MAX_CONTEXT_TOKENS"], "262144");
  EXPECT_EQ(patch["env"].as_object()["CLAUDE_CODE_MAX_OUTPUT_TOKENS"], "32000");
}

TEST_F(ClaudeCodeTest, ApplyOnAMissingFileCreatesItWithTheSchemaFirst) {
  EXPECT_EQ(apply(Harness::ClaudeCode),
            "Wrote " + path_text(settings()) + "\nWrote " + path_text(skill()) + "\n" + tail());
  json::object file = written();
  // A missing file reads as an empty object, so $schema is the one member put first and the three
  // patch members follow.
  EXPECT_EQ(keys(file), "$schema,apiKeyHelper,skipWebFetchPreflight,env");
  EXPECT_EQ(file["$schema"], "https://json.schemastore.org/claude-code-settings.json");
  EXPECT_EQ(std::string(kClaudeSettingsSchema).size(), 54u);
  // The rest is the patch itself.
  file.stable_erase("$schema");
  EXPECT_EQ(to_pretty_json(file), kPatch);

  // A second run changes nothing and says only the closing lines.
  EXPECT_EQ(apply(Harness::ClaudeCode), tail());
  // The second run writes no backup, so the folder holds only settings.json and the skills folder.
  EXPECT_EQ(names_in(settings().parent_path()), (std::vector<std::string>{"settings.json", "skills"}));
}

TEST_F(ClaudeCodeTest, ApplyKeepsTheUsersSettingsInPlace) {
  write_file(settings(),
             "{\"theme\":\"dark\",\"apiKeyHelper\":\"old\",\"env\":{\"A\":\"1\"},\"$schema\":\"mine\",\"z\":[1]}");
  const std::string before = *read_file(settings());
  std::string out = apply(Harness::ClaudeCode);
  // The suffix is the fixture's setup stamp.
  const fs::path backup = settings().parent_path() / "settings.json.kiv-backup-1700000000";
  EXPECT_TRUE(out.starts_with("Backed up " + path_text(settings()) + " to " + path_text(backup) + "\nWrote " +
                              path_text(settings()) + "\n"));
  EXPECT_EQ(read_file(backup), before);
  json::object file = written();
  // apiKeyHelper, env and the user's $schema keep their slots; only skipWebFetchPreflight is new
  // and goes last, and no $schema is added.
  EXPECT_EQ(keys(file), "theme,apiKeyHelper,env,$schema,z,skipWebFetchPreflight");
  EXPECT_EQ(file["$schema"], "mine");
  EXPECT_EQ(file["apiKeyHelper"], "/opt/kiv/bin/kiv token");
  // The first 20 characters cover "A," plus the 18 of ANTHROPIC_BASE_URL: the user's member stays
  // first and the patch follows.
  EXPECT_EQ(keys(file["env"].as_object()).substr(0, 20), "A,ANTHROPIC_BASE_URL");
}

TEST_F(ClaudeCodeTest, RemovalMovesTheLastEnvMemberIntoItsPlace) {
  write_file(settings(), R"({"env":{"ANTHROPIC_API_KEY":"sk-x","A":"1","B":"2"}})");
  std::string out = apply(Harness::ClaudeCode);
  EXPECT_TRUE(out.starts_with("Removed env.ANTHROPIC_API_KEY, which would override apiKeyHelper\nBacked up "));
  EXPECT_EQ(out.find("ANTHROPIC_AUTH_TOKEN"), std::string::npos);
  json::object env = written()["env"].as_object();
  EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));
  // Erasing slot 0 of {ANTHROPIC_API_KEY, A, B} moves B into it, giving B,A; the 12 patch members
  // follow, so 2 + 12 = 14.
  EXPECT_TRUE(keys(env).starts_with("B,A,ANTHROPIC_BASE_URL,ANTHROPIC_MODEL,"));
  EXPECT_EQ(env.size(), 14u);
}

TEST_F(ClaudeCodeTest, BothOverridingKeysAreRemovedInOrder) {
  write_file(settings(), R"({"env":{"ANTHROPIC_AUTH_TOKEN":"t","X":"1","ANTHROPIC_API_KEY":"k"}})");
  std::string out = apply(Harness::ClaudeCode);
  // Log order follows kOverridingKeys, not the file: ANTHROPIC_API_KEY is erased from the last
  // slot with nothing moved, then X moves into ANTHROPIC_AUTH_TOKEN's slot, leaving X first.
  EXPECT_TRUE(
      out.starts_with("Removed env.ANTHROPIC_API_KEY, which would override apiKeyHelper\n"
                      "Removed env.ANTHROPIC_AUTH_TOKEN, which would override apiKeyHelper\n"));
  EXPECT_TRUE(keys(written()["env"].as_object()).starts_with("X,ANTHROPIC_BASE_URL"));
}

TEST_F(ClaudeCodeTest, EnvThatIsNotAnObjectIsReplacedWhereItStands) {
  write_file(settings(), R"({"a":1,"env":"oops","b":2})");
  apply(Harness::ClaudeCode);
  json::object file = written();
  // The string env becomes the 12-member object in its own slot, between a and b.
  EXPECT_EQ(keys(file), "$schema,a,env,b,apiKeyHelper,skipWebFetchPreflight");
  EXPECT_EQ(file["env"].as_object().size(), 12u);
}

TEST_F(ClaudeCodeTest, RefusedFilesAreLeftAsTheyWere) {
  // An array, trailing text, a comment and a trailing comma are each refused.
  for (const char* content : {"[]", "{} trailing", "{\"a\":1 // note\n}", "{\"a\":1,}"}) {
    SCOPED_TRACE(content);
    write_file(settings(), content);
    auto result = setup_harness(env_, Harness::ClaudeCode, context(), true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Misconfigured);
    EXPECT_EQ(result.error().text(),
              path_text(settings()) +
                  " isn't a plain JSON object (it may have comments), so kiv won't rewrite it. Run "
                  "this command without --apply and add the settings by hand");
    EXPECT_EQ(read_file(settings()), content);
    // A refused file gets no backup either.
    EXPECT_EQ(names_in(settings().parent_path()), std::vector<std::string>{"settings.json"});
  }
}

TEST_F(ClaudeCodeTest, WarnsAboutVariablesThatWin) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string warnings;
  } cases[] = {
      {"none", {}, ""},
      {"blank key", {{"ANTHROPIC_API_KEY", "  "}}, ""},
      {"api key",
       {{"ANTHROPIC_API_KEY", "sk"}},
       "\nWarning: ANTHROPIC_API_KEY is set in your shell and takes precedence over apiKeyHelper. "
       "Unset it before starting Claude Code.\n"},
      {"both keys",
       {{"ANTHROPIC_AUTH_TOKEN", "t"}, {"ANTHROPIC_API_KEY", "k"}},
       "\nWarning: ANTHROPIC_API_KEY and ANTHROPIC_AUTH_TOKEN is set in your shell and takes "
       "precedence over apiKeyHelper. Unset it before starting Claude Code.\n"},
      {"proxy url with slashes", {{"ANTHROPIC_BASE_URL", " http://127.0.0.1:47821// "}}, ""},
      {"other url",
       {{"ANTHROPIC_BASE_URL", " https://api.example.com/ "}, {"ANTHROPIC_AUTH_TOKEN", "t"}},
       "\nWarning: ANTHROPIC_AUTH_TOKEN is set in your shell and takes precedence over "
       "apiKeyHelper. Unset it before starting Claude Code.\n"
       "\nWarning: ANTHROPIC_BASE_URL=https://api.example.com/ is set in the environment Claude "
       "Code starts in, and it wins over settings.json. Unset it, or start Claude Code from a "
       "shell without it.\n"},
  };
  // Each case runs the warnings alone, a dry run and an apply, so all three must agree.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.env_snapshot = c.vars;
    EXPECT_EQ(claude_env_warnings(env_, "http://127.0.0.1:47821"), c.warnings);
    auto printed = setup_harness(env_, Harness::ClaudeCode, context(), false);
    ASSERT_TRUE(printed);
    // A blank key gives no warning, and a matching base URL gives none even with blanks and extra
    // slashes.
    EXPECT_TRUE(printed->ends_with("prints the key for it.\n" + c.warnings));
    std::string applied = apply(Harness::ClaudeCode);
    EXPECT_TRUE(applied.ends_with("Restart Claude Code to use Velmora.\n" + c.warnings +
                                  "To undo this later: kiv setup claude-code --undo\n"));
  }
}

TEST_F(ClaudeCodeTest, FollowsClaudeConfigDirAndQuotesPathsWithBlanks) {
  // CLAUDE_CONFIG_DIR moves both the settings file and the skill out of the home folder.
  env_.env_snapshot["CLAUDE_CONFIG_DIR"] = path_text(root_ / "cc");
  env_.exe_path = "/Applications/My Tools/kiv";
  auto out = setup_harness(env_, Harness::ClaudeCode,
                           make_setup_context("http://127.0.0.1:5000", env_.exe_path, CredentialPlan::Chat), true);
  ASSERT_TRUE(out);
  json::object file = json::parse(*read_file(root_ / "cc" / "settings.json")).as_object();
  // A program path with a blank is quoted before " token".
  EXPECT_EQ(file["apiKeyHelper"], "\"/Applications/My Tools/kiv\" token");
  EXPECT_EQ(file["env"].as_object()["ANTHROPIC_BASE_URL"], "http://127.0.0.1:5000");
  EXPECT_TRUE(fs::exists(root_ / "cc" / "skills" / "velmora" / "SKILL.md"));
}

}  // namespace
