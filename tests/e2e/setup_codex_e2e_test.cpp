// The built `kiv setup codex --apply` run twice on a user's config.toml: the
// second run finds the bytes the first one wrote, so it writes nothing and
// backs nothing up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "exit_status.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Counts only files with the backup prefix, so other files in .codex do not affect the
// single-backup check.
std::vector<std::string> backups_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("config.toml.kiv-backup-")) names.push_back(name);
  }
  return names;
}

TEST(SetupCodexE2e, ApplyRunTwiceLeavesTheFileAndOneBackup) {
  // Three shapes of the same provider entry: an inline table with a dotted key, an inline table
  // beside another provider with a trailing comment, and a top-level dotted key followed by a
  // table.
  const char* inputs[] = {
      "model_providers = { velmora.d = {} }\n",
      "model_providers = { other = { name = 'O' }, velmora.name = \"Old\" } # mine\n",
      "model_providers.velmora.name = \"Old\"\n\n[tui]\nx = 1\n",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    // Each input gets a fresh home, so backups from one input never count for another.
    kivtest::TempDir home;
    const fs::path codex = home.path() / ".codex";
    fs::create_directories(codex);
    std::ofstream(codex / "config.toml", std::ios::binary) << input;
    kivtest::ProcessOptions options;
    options.env = {{"HOME", home.path().string()},
                   {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
                   {"KIV_CONFIG_DIR", (home.path() / "kiv").string()},
                   {"KIV_KEYSTORE", "file"},
                   {"CODEX_HOME", std::nullopt}};
    options.time_limit = std::chrono::seconds(20);

    auto first = kivtest::run_process(KIV_BIN, {"setup", "codex", "--apply"}, options);
    ASSERT_TRUE(e2e::exited_with(first, 0));
    // The first run must rewrite the file and report a backup of it.
    EXPECT_NE(first.out.find("\nBacked up " + (codex / "config.toml").string()), std::string::npos) << first.out;
    const std::string written = read_all(codex / "config.toml");

    auto second = kivtest::run_process(KIV_BIN, {"setup", "codex", "--apply"}, options);
    ASSERT_TRUE(e2e::exited_with(second, 0));
    EXPECT_EQ(second.out.find("Backed up "), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("Wrote "), std::string::npos) << second.out;
    // The second run leaves the bytes unchanged, and the backup count stays at the first run's
    // one.
    EXPECT_EQ(read_all(codex / "config.toml"), written);
    EXPECT_EQ(backups_in(codex).size(), 1u);
  }
}

}  // namespace
