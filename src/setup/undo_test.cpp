#include "setup/undo.h"

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "setup/claude_code.h"
#include "setup/codex.h"
#include "setup/hermes.h"
#include "setup/opencode.h"
#include "setup/setup_fixture.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

class UndoTest : public SetupTest {
 protected:
  std::string undo(Harness h) {
    auto text = undo_setup(env_, h);
    EXPECT_TRUE(text) << (text ? "" : text.error().text());
    return text ? *text : std::string();
  }
  // Applies at one stamp, then at a later one with another plan.
  void apply_twice(Harness h) {
    apply(h, CredentialPlan::Chat);
    env_.fixed_now = *env_.fixed_now + 1;
    apply(h, CredentialPlan::Agent);
  }
};

TEST_F(UndoTest, EveryHarnessRoundTripsToTheUsersOriginalFiles) {
  struct Case {
    Harness harness;
    fs::path file;  // the harness's own file, with user content before setup
    std::string original;
  } cases[] = {
      {Harness::ClaudeCode, home_ / ".claude" / "settings.json", "{\"theme\": \"dark\"}\n"},
      {Harness::Codex, home_ / ".codex" / "config.toml", "# mine\nmodel = \"o3\"\n"},
      {Harness::OpenCode, home_ / ".config" / "opencode" / "opencode.json", "{\"theme\":\"x\"}"},
      {Harness::Hermes, home_ / ".hermes" / "config.yaml", "model:\r\n  default: x\r\n"},
  };
  for (const Case& c : cases) {
    for (int applies : {1, 2}) {
      SCOPED_TRACE(std::string(harness_value(c.harness)) + " applied " + std::to_string(applies));
      fs::remove_all(home_);
      env_.fixed_now = 1700000000;
      write_file(c.file, c.original);
      if (applies == 1)
        apply(c.harness);
      else
        apply_twice(c.harness);
      const std::optional<std::string> applied = read_file(c.file);
      ASSERT_NE(applied, c.original);
      // What undo overwrites it keeps first, under a name no restore takes.
      const fs::path kept =
          path_from_utf8(path_text(c.file) + ".kiv-backup-" + std::to_string(*env_.fixed_now) + "-undo");
      std::string out = undo(c.harness);
      const fs::path first_backup = path_from_utf8(path_text(c.file) + ".kiv-backup-1700000000");
      EXPECT_TRUE(out.starts_with("Backed up " + path_text(c.file) + " to " + path_text(kept) + "\nRestored " +
                                  path_text(c.file) + " from " + path_text(first_backup) + "\n"))
          << out;
      EXPECT_EQ(read_file(kept), applied);
      EXPECT_TRUE(out.ends_with("Restart " + std::string(harness_display_name(c.harness)) +
                                " to go back to how it was. The backups are still there.\n"));
      EXPECT_EQ(read_file(c.file), c.original);
      EXPECT_FALSE(fs::exists(skill_path(env_, c.harness).parent_path()));
      for (const fs::path& owned : harness_files(env_, c.harness).owned) EXPECT_FALSE(fs::exists(owned));
      EXPECT_TRUE(fs::exists(first_backup));
      // A second undo restores the same file again and finds nothing else.
      EXPECT_EQ(undo(c.harness), "Restored " + path_text(c.file) + " from " + path_text(first_backup) + "\nRestart " +
                                     std::string(harness_display_name(c.harness)) +
                                     " to go back to how it was. The backups are still there.\n");
      EXPECT_EQ(read_file(c.file), c.original);
    }
  }
}

TEST_F(UndoTest, FilesThatKivMadeAreRemoved) {
  const fs::path settings = home_ / ".claude" / "settings.json";
  apply_twice(Harness::ClaudeCode);  // the only backup holds kiv's own first file
  EXPECT_EQ(undo(Harness::ClaudeCode),
            "Backed up " + path_text(settings) + " to " + path_text(settings) + ".kiv-backup-1700000001-undo\n" +
                "Removed " + path_text(settings) +
                ", which kiv made\n"
                "Removed the Velmora skill (" +
                path_text(home_ / ".claude" / "skills" / "velmora") +
                ")\n"
                "Restart Claude Code to go back to how it was. The backups are still there.\n");
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_TRUE(fs::exists(path_from_utf8(path_text(settings) + ".kiv-backup-1700000001")));
  EXPECT_EQ(undo(Harness::ClaudeCode), "Nothing to undo: kiv hasn't set up Claude Code.\n");
}

// The user's own file comes back after every undo: also when an earlier
// undo kept kiv's own file as a copy (round 0, where the user had none), and
// when the user's file changed between the rounds. For each harness's own
// file, the OMP extension and the skill file.
TEST_F(UndoTest, EveryUndoGivesBackTheFileTheUserHadBeforeTheApply) {
  struct Case {
    Harness harness;
    fs::path file;
    std::string own;  // the user's file; the round's number follows
  } cases[] = {
      {Harness::ClaudeCode, home_ / ".claude" / "settings.json", "{\"theme\": \"dark\", \"round\": "},
      {Harness::Codex, home_ / ".codex" / "config.toml", "model = \"o3\"\n# round "},
      {Harness::OpenCode, home_ / ".config" / "opencode" / "opencode.json", "{\"theme\": \"x\", \"round\": "},
      {Harness::Omp, home_ / ".omp" / "agent" / "extensions" / "velmora.ts", "// my own velmora extension, round "},
      {Harness::Hermes, home_ / ".hermes" / "config.yaml", "model:\n  default: x\n# round "},
      {Harness::ClaudeCode, home_ / ".claude" / "skills" / "velmora" / "SKILL.md", "my own velmora skill, round "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(path_text(c.file));
    fs::remove_all(home_);
    env_.fixed_now = 1700000000;
    apply(c.harness);
    env_.fixed_now = *env_.fixed_now + 1;
    undo(c.harness);
    ASSERT_FALSE(fs::exists(c.file));
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::string own = c.own + std::to_string(round) + (c.own.starts_with("{") ? "}\n" : "\n");
      write_file(c.file, own);
      env_.fixed_now = *env_.fixed_now + 1;
      apply(c.harness);
      ASSERT_NE(read_file(c.file), own);
      env_.fixed_now = *env_.fixed_now + 1;
      const std::string out = undo(c.harness);
      EXPECT_EQ(read_file(c.file), own) << out;
      EXPECT_NE(out.find("Restored " + path_text(c.file) + " from " + path_text(c.file) + ".kiv-backup-"),
                std::string::npos)
          << out;
      EXPECT_TRUE(out.ends_with("The backups are still there.\n")) << out;
    }
  }
}

TEST_F(UndoTest, CodexAndOmpRemoveTheirOwnFiles) {
  apply(Harness::Codex);
  const std::string config = path_text(home_ / ".codex" / "config.toml");
  const std::string profile = path_text(home_ / ".codex" / "velmora.config.toml");
  EXPECT_EQ(undo(Harness::Codex), "Backed up " + config + " to " + config + ".kiv-backup-1700000000-undo\n" +
                                      "Removed " + config + ", which kiv made\n" + "Backed up " + profile + " to " +
                                      profile + ".kiv-backup-1700000000-undo\n" + "Removed " + profile +
                                      "\n"
                                      "Removed the Velmora skill (" +
                                      path_text(home_ / ".agents" / "skills" / "velmora") +
                                      ")\n"
                                      "Restart Codex to go back to how it was. The backups are still there.\n");
  apply(Harness::Omp);
  const std::string extension = path_text(omp_extension_path(env_));
  EXPECT_EQ(undo(Harness::Omp), "Backed up " + extension + " to " + extension + ".kiv-backup-1700000000-undo\n" +
                                    "Removed " + extension +
                                    "\n"
                                    "Removed the Velmora skill (" +
                                    path_text(home_ / ".omp" / "agent" / "skills" / "velmora") +
                                    ")\n"
                                    "Restart OMP to go back to how it was. The backups are still there.\n");
  EXPECT_EQ(undo(Harness::Omp), "Nothing to undo: kiv hasn't set up OMP.\n");
}

TEST_F(UndoTest, AUsersOwnFileWithoutBackupStays) {
  const fs::path config = home_ / ".hermes" / "config.yaml";
  write_file(config, "model: mine\n");
  EXPECT_EQ(undo(Harness::Hermes), "Left " + path_text(config) +
                                       " as it is: none of kiv's settings are in it, so it holds your own.\n"
                                       "Nothing to undo: kiv hasn't set up Hermes.\n");
  EXPECT_EQ(read_file(config), "model: mine\n");
  EXPECT_EQ(undo(Harness::Other), "Nothing to undo: `kiv setup other` writes nothing.\n");
}

// Two applies with different settings within one second keep the user's
// file in the first backup, so undo still brings it back.
TEST_F(UndoTest, TwoAppliesWithinOneSecondThenUndoBringTheOriginalBack) {
  const fs::path settings = home_ / ".claude" / "settings.json";
  write_file(settings, "{\"theme\": \"dark\"}\n");
  apply(Harness::ClaudeCode, CredentialPlan::Chat);
  apply(Harness::ClaudeCode, CredentialPlan::Agent);  // the same second: the first backup must survive
  EXPECT_EQ(read_file(path_from_utf8(path_text(settings) + ".kiv-backup-1700000000")), "{\"theme\": \"dark\"}\n");
  undo(Harness::ClaudeCode);
  EXPECT_EQ(read_file(settings), "{\"theme\": \"dark\"}\n");
}

// Undo removes or overwrites nothing that it doesn't keep first: a file that
// only mentions velmora in a comment is the user's, and edits made after
// --apply end up in a backup of their own.
TEST_F(UndoTest, NothingOfTheUsersIsLost) {
  const fs::path config = home_ / ".codex" / "config.toml";
  const std::string own = "# try the velmora provider some day\nmodel = \"o3\"\n";
  write_file(config, own);
  EXPECT_EQ(undo(Harness::Codex), "Left " + path_text(config) +
                                      " as it is: none of kiv's settings are in it, so it holds your own.\n"
                                      "Nothing to undo: kiv hasn't set up Codex.\n");
  EXPECT_EQ(read_file(config), own);

  const fs::path settings = home_ / ".claude" / "settings.json";
  write_file(settings, "{}\n");
  apply(Harness::ClaudeCode);
  std::string edited = *read_file(settings);
  edited.insert(edited.rfind('}'), ",\n  \"model\": \"mine\"\n");
  write_file(settings, edited);
  env_.fixed_now = *env_.fixed_now + 60;
  const std::string out = undo(Harness::ClaudeCode);
  const fs::path kept = path_from_utf8(path_text(settings) + ".kiv-backup-1700000060-undo");
  EXPECT_TRUE(out.starts_with("Backed up " + path_text(settings) + " to " + path_text(kept) + "\n")) << out;
  EXPECT_EQ(read_file(kept), edited);
  EXPECT_EQ(read_file(settings), "{}\n");

  // Once put back, the user's file is theirs: a later undo doesn't bring
  // back an older one over their edits.
  write_file(settings, "{\"model\": \"theirs\"}\n");
  EXPECT_EQ(undo(Harness::ClaudeCode), "Left " + path_text(settings) +
                                           " as it is: none of kiv's settings are in it, so it holds your own.\n"
                                           "Nothing to undo: kiv hasn't set up Claude Code.\n");
  EXPECT_EQ(read_file(settings), "{\"model\": \"theirs\"}\n");
}

// The skill folder loses only the skill file: what the user put there and
// the skill's own backups stay, and so does the folder that holds them. A
// skill file of the user's own that setup replaced comes back; one of an
// older kiv doesn't.
TEST_F(UndoTest, TheSkillFolderLosesOnlyWhatKivPutThere) {
  const fs::path skill = skill_path(env_, Harness::Omp);
  const std::string older_kiv_skill =
      std::string(SKILL_TEXT.substr(0, SKILL_TEXT.find("\n---\n") + 5)) + "# An older kiv's skill\n";
  write_file(skill, older_kiv_skill);
  write_file(skill.parent_path() / "notes.md", "mine\n");
  apply(Harness::Omp);
  ASSERT_TRUE(fs::exists(path_from_utf8(path_text(skill) + ".kiv-backup-1700000000")));
  const std::string out = undo(Harness::Omp);
  EXPECT_NE(out.find("Removed the Velmora skill (" + path_text(skill) + ")\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(skill));
  EXPECT_EQ(read_file(skill.parent_path() / "notes.md"), "mine\n");
  EXPECT_EQ(read_file(path_from_utf8(path_text(skill) + ".kiv-backup-1700000000")), older_kiv_skill);

  write_file(skill, "my own velmora notes\n");
  env_.fixed_now = *env_.fixed_now + 1;
  apply(Harness::Omp);
  EXPECT_EQ(read_file(skill), std::string(SKILL_TEXT));
  EXPECT_NE(undo(Harness::Omp)
                .find("Restored " + path_text(skill) + " from " + path_text(skill) + ".kiv-backup-1700000001\n"),
            std::string::npos);
  EXPECT_EQ(read_file(skill), "my own velmora notes\n");
}

TEST_F(UndoTest, BackupsSortByTextAndMentionsKivLooksForTheKeyCommand) {
  write_file(root_ / "d" / "f.kiv-backup-1700000000", "");
  write_file(root_ / "d" / "f.kiv-backup-999999999", "");
  write_file(root_ / "d" / "g.kiv-backup-1", "");
  EXPECT_EQ(find_backups(root_ / "d", "f.kiv-backup-"),
            (std::vector<fs::path>{root_ / "d" / "f.kiv-backup-1700000000", root_ / "d" / "f.kiv-backup-999999999"}));
  EXPECT_TRUE(find_backups(root_ / "missing", "f").empty());

  struct Case {
    const char* exe;
    const char* text;
    bool mentions;
  } cases[] = {
      {"/opt/kiv/bin/kiv", "\"apiKeyHelper\": \"/opt/kiv/bin/kiv token\"", true},
      {"/opt/kiv/bin/kiv", "provider velmora", true},
      {"/opt/kiv/bin/kiv", "Velmora", false},
      {"/opt/kiv/bin/kiv", "/opt/kiv/bin/kiv  token, /usr/bin/kiv token", false},
      {"/my tools/kiv", "\"/my tools/kiv\" token", true},
      // settings.json holds the command as a JSON string, quotes and backslashes escaped
      {"/my tools/kiv", R"("apiKeyHelper": "\"/my tools/kiv\" token")", true},
      {"C:\\kiv\\kiv.exe", R"("apiKeyHelper": "C:\\kiv\\kiv.exe token")", true},
      {"C:\\kiv\\kiv.exe", R"("apiKeyHelper": "C:\\kiv\\other.exe token")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exe) + " in " + c.text);
    EXPECT_EQ(mentions_kiv(c.exe, c.text), c.mentions);
  }
}

TEST_F(UndoTest, ClaudeCodeIsRecognisedWhenItsJsonEscapesTheProgramPath) {
  for (const char* exe : {"/my tools/kiv", "C:\\kiv\\kiv.exe"}) {
    SCOPED_TRACE(exe);
    fs::remove_all(home_);
    env_.exe_path = exe;
    const fs::path settings = home_ / ".claude" / "settings.json";
    apply(Harness::ClaudeCode);
    EXPECT_TRUE(mentions_kiv(env_.exe_path, *read_file(settings)));
    EXPECT_NE(undo(Harness::ClaudeCode).find("\nRemoved " + path_text(settings) + ", which kiv made\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(settings));
  }
}

// Something other than kiv's file at its place (here a folder) is left as it is.
TEST_F(UndoTest, AFolderInAFilesPlaceIsLeft) {
  apply(Harness::Omp);
  fs::remove(omp_extension_path(env_));
  fs::create_directories(omp_extension_path(env_) / "child");
  EXPECT_TRUE(undo(Harness::Omp).starts_with("Left " + path_text(omp_extension_path(env_)) + " as it is"));
  EXPECT_TRUE(fs::exists(omp_extension_path(env_) / "child"));
}

}  // namespace
