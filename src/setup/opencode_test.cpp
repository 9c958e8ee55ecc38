/*
 * Tests template rewriting and the OpenCode and OMP setup paths against a temporary home from the
 * SetupTest fixture. The expected strings pin the exact preview and log text and the files
 * written. They also pin the context window each plan puts in the template: 262144 for Agent and
 * 131072 for Chat in these cases. A second apply with the same plan is expected to report no
 * writes.
 */
#include "setup/opencode.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "setup/setup_fixture.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

TEST(TemplateConstants, RewritesTheThreeLinesOnly) {
  // Agent plan, hence 262144 in the expected text; the path's backslashes come out doubled inside
  // the literal.
  SetupContext ctx = make_setup_context("http://127.0.0.1:5000", "C:\\k iv\\kiv.exe", CredentialPlan::Agent);
  // In the third case the indented constant isn't matched and stays 1, while its CRLF ends and the
  // final blank line come out as LF.
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"with semicolons",
       "a\nconst DEFAULT_BASE_URL = \"x\";\nconst DEFAULT_KIV_BIN = \"kiv\";  \nconst CONTEXT_WINDOW = 1;\n",
       "a\nconst DEFAULT_BASE_URL = \"http://127.0.0.1:5000\";\nconst DEFAULT_KIV_BIN = "
       "\"C:\\\\k iv\\\\kiv.exe\";\nconst CONTEXT_WINDOW = 262144;\n"},
      {"without semicolons, a trailing comment goes",
       "const CONTEXT_WINDOW = 1 // old\nconst DEFAULT_KIV_BIN = \"kiv\"",
       "const CONTEXT_WINDOW = 262144\nconst DEFAULT_KIV_BIN = \"C:\\\\k iv\\\\kiv.exe\"\n"},
      {"indented lines and CRLF", "  const CONTEXT_WINDOW = 1;\r\nx\r\n\n", "  const CONTEXT_WINDOW = 1;\nx\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewrite_template_constants(c.in, ctx), c.out);
  }
}

// The OpenCode template writes its constants without semicolons and the OMP one with them.
// Rewriting either with the default URL, kiv and the Agent window must return it byte for byte, so
// the shipped templates hold LF ends only.
TEST(Templates, CarryTheConstantLinesInTheirForms) {
  struct Case {
    std::string_view text;
    const char* end;
  } cases[] = {{OPENCODE_PLUGIN_TEMPLATE, "\n"}, {OMP_EXTENSION_TEMPLATE, ";\n"}};
  for (const Case& c : cases) {
    std::string text(c.text);
    EXPECT_NE(text.find("\nconst DEFAULT_BASE_URL = \"http://127.0.0.1:47821\"" + std::string(c.end)),
              std::string::npos);
    EXPECT_NE(text.find("\nconst DEFAULT_KIV_BIN = \"kiv\"" + std::string(c.end)), std::string::npos);
    EXPECT_NE(text.find("\nconst CONTEXT_WINDOW = 262144" + std::string(c.end)), std::string::npos);
    // The shipped template is already what setup would write for the defaults.
    EXPECT_EQ(
        rewrite_template_constants(c.text, make_setup_context("http://127.0.0.1:47821", "kiv", CredentialPlan::Agent)),
        text);
  }
}

// Where the tests expect the OpenCode and OMP files under the fixture's home.
class OpenCodeTest : public SetupTest {
 protected:
  fs::path dir() const { return home_ / ".config" / "opencode"; }
  fs::path plugin() const { return dir() / "plugins" / "velmora.ts"; }
  fs::path settings() const { return dir() / "opencode.json"; }
  fs::path omp_extension() const { return home_ / ".omp" / "agent" / "extensions" / "velmora.ts"; }
  // The lines every OpenCode apply log ends with, after any Wrote lines; a run that changes
  // nothing returns this alone.
  std::string tail() const {
    return "Installed the Velmora skill, so the agent knows how kiv works.\n"
           "Restart OpenCode to use Velmora.\nTo undo this later: kiv setup opencode --undo\n";
  }
};

TEST_F(OpenCodeTest, PrintsWhatApplyWouldWrite) {
  const std::string expected =
      "Plugin: " + path_text(plugin()) +
      " (written by --apply; OpenCode loads every file in plugins/)\nIt runs `/opt/kiv/bin/kiv token` "
      "to start kiv's local proxy, and talks to it at http://127.0.0.1:47821/v1.\n\n"
      "Set in " +
      path_text(settings()) +
      ":\n\n{\n  \"model\": \"velmora/qwen3.8-27b\"\n}\n\n"
      "Skill: " +
      path_text(dir() / "skills" / "velmora" / "SKILL.md") +
      " (written by --apply). The Velmora skill tells the agent how kiv works and how to fix it.\n\n"
      "Run `kiv setup opencode --apply` to write all three, then restart OpenCode.\n";
  EXPECT_EQ(setup_harness(env_, Harness::OpenCode, context(), false), expected);
  // A preview must not create anything under the home.
  EXPECT_TRUE(names_in(home_).empty());
}

TEST_F(OpenCodeTest, ApplyWritesPluginSettingsAndSkillOnce) {
  // Chat plan, so the plug-in gets the 131072 window, and opencode.json, absent before, gains the
  // schema as well as the model.
  std::string out = apply(Harness::OpenCode, CredentialPlan::Chat);
  EXPECT_EQ(out, "Wrote " + path_text(plugin()) + "\nWrote " + path_text(settings()) + "\nWrote " +
                     path_text(dir() / "skills" / "velmora" / "SKILL.md") + "\n" + tail());
  EXPECT_EQ(read_file(settings()),
            "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"model\": \"velmora/qwen3.8-27b\"\n}\n");
  std::string ts = *read_file(plugin());
  EXPECT_NE(ts.find("\nconst CONTEXT_WINDOW = 131072\n"), std::string::npos);
  EXPECT_NE(ts.find("\nconst DEFAULT_KIV_BIN = \"/opt/kiv/bin/kiv\"\n"), std::string::npos);
  // A second run with the same plan writes nothing, so only the tail comes back.
  EXPECT_EQ(apply(Harness::OpenCode, CredentialPlan::Chat), tail());
}

TEST_F(OpenCodeTest, ExistingSettingsKeepTheirMembers) {
  write_file(settings(), R"({"model":"other/m","theme":"x"})");
  apply(Harness::OpenCode);
  // Existing members keep their order with model replaced in place; the original bytes go to a
  // backup named with the fixture's stamp.
  EXPECT_EQ(read_file(settings()), "{\n  \"model\": \"velmora/qwen3.8-27b\",\n  \"theme\": \"x\"\n}\n");
  EXPECT_EQ(read_file(dir() / "opencode.json.kiv-backup-1700000000"), R"({"model":"other/m","theme":"x"})");
}

TEST_F(OpenCodeTest, JsoncIsLeftAloneAndTheLineSaysWhatToAdd) {
  // JSONC with a comment is never rewritten: the run still succeeds and writes the plug-in, and
  // opencode.json isn't created.
  write_file(dir() / "opencode.jsonc", "{ // mine\n}\n");
  std::string out = apply(Harness::OpenCode);
  EXPECT_NE(out.find("Left " + path_text(dir() / "opencode.jsonc") +
                     " alone (kiv doesn't rewrite JSONC). Add \"model\": \"velmora/qwen3.8-27b\" to "
                     "it, or pick the model with /models.\n"),
            std::string::npos);
  EXPECT_EQ(read_file(dir() / "opencode.jsonc"), "{ // mine\n}\n");
  EXPECT_FALSE(fs::exists(settings()));
  EXPECT_TRUE(fs::exists(plugin()));
}

TEST_F(OpenCodeTest, BadSettingsLeaveThePluginWritten) {
  // Invalid JSON fails the run as Misconfigured only after the plug-in was written, and the
  // settings file stays as it was.
  write_file(settings(), "{,}");
  auto result = setup_harness(env_, Harness::OpenCode, context(), true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::Misconfigured);
  EXPECT_TRUE(fs::exists(plugin()));
  EXPECT_EQ(read_file(settings()), "{,}");
}

TEST_F(OpenCodeTest, OmpPrintsAndApplies) {
  const std::string skill = path_text(home_ / ".omp" / "agent" / "skills" / "velmora" / "SKILL.md");
  EXPECT_EQ(setup_harness(env_, Harness::Omp, context(), false),
            "Extension: " + path_text(omp_extension()) +
                " (written by --apply)\nIt registers the velmora provider at kiv's local proxy, "
                "http://127.0.0.1:47821/v1, with the key command `/opt/kiv/bin/kiv token`.\n\n"
                "Skill: " +
                skill +
                " (written by --apply). The Velmora skill tells the agent how kiv works and how to fix it.\n\n"
                "Run `kiv setup omp --apply` to write both, restart OMP, and pick velmora/qwen3.8-27b "
                "with /model (or start `omp --model velmora/qwen3.8-27b`).\n");
  EXPECT_TRUE(names_in(home_).empty());
  const std::string tail =
      "Installed the Velmora skill, so the agent knows how kiv works.\n"
      "Restart OMP and pick velmora/qwen3.8-27b with /model, or start `omp --model velmora/qwen3.8-27b`.\n"
      "To undo this later: kiv setup omp --undo\n";
  EXPECT_EQ(apply(Harness::Omp, CredentialPlan::Agent),
            "Wrote " + path_text(omp_extension()) + "\nWrote " + skill + "\n" + tail);
  EXPECT_NE(read_file(omp_extension())->find("\nconst CONTEXT_WINDOW = 262144;\n"), std::string::npos);
  // The same plan again writes nothing; switching from Agent to Chat changes the window from
  // 262144 to 131072, so the extension is backed up before it is rewritten.
  EXPECT_EQ(apply(Harness::Omp, CredentialPlan::Agent), tail);
  // A plan change rewrites the extension, with a backup of the old one.
  std::string changed = apply(Harness::Omp, CredentialPlan::Chat);
  EXPECT_TRUE(changed.starts_with("Backed up " + path_text(omp_extension())));
  EXPECT_NE(read_file(omp_extension())->find("\nconst CONTEXT_WINDOW = 131072;\n"), std::string::npos);
}

TEST_F(OpenCodeTest, FoldersFollowTheVariables) {
  // These variables move the OpenCode folder under XDG_CONFIG_HOME and put the OMP extensions
  // folder directly under PI_CODING_AGENT_DIR.
  env_.env_snapshot["XDG_CONFIG_HOME"] = "/x";
  env_.env_snapshot["PI_CODING_AGENT_DIR"] = "/pi";
  EXPECT_EQ(opencode_plugin_path(env_), fs::path("/x/opencode/plugins/velmora.ts"));
  EXPECT_EQ(omp_extension_path(env_), fs::path("/pi/extensions/velmora.ts"));
}

}  // namespace
