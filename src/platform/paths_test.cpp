/*
 * Tests the path helpers against the running system. UTF-8 names go to the file system through
 * path_from_utf8 and come back through path_text, both from the path that was built and from a
 * directory listing. The home and configuration folders must be absolute, and the executable must
 * be this test binary. The environment snapshot must match reading each variable on its own.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/os.h"
#include "testing/temp_dir.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

TEST(Paths, Utf8TextNamesTheSameFileBothWays) {
  const kivtest::TempDir dir("kiv-paths");
  const std::string name = "caf\xC3\xA9 \xE4\xB8\xAD\xF0\x9F\x98\x80.json";
  const fs::path file = dir.path() / path_from_utf8(name);
  std::ofstream(file) << "x";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(path_text(file.filename()), name);
  bool listed = false;
  // The name is also read back from the directory listing, so the comparison covers what the
  // system stored and not only the path object that was built.
  for (const auto& entry : fs::directory_iterator(dir.path())) listed |= path_text(entry.path().filename()) == name;
  EXPECT_TRUE(listed) << "the name the system lists is the UTF-8 text";
}

TEST(Paths, UserFoldersAndExecutable) {
  const std::optional<fs::path> home = home_folder();
  ASSERT_TRUE(home.has_value());
  EXPECT_TRUE(home->is_absolute());
  EXPECT_TRUE(fs::is_directory(*home)) << path_text(*home);
  const std::optional<fs::path> config = os_config_base(home);
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE(config->is_absolute());
  if constexpr (kBuildOs == BuildOs::Windows) {
    // The known folders of a default profile.
    EXPECT_EQ(*config, *home / "AppData" / "Roaming");
    // paths_windows.cpp returns 0 for every caller, since there is no numeric user id there.
    EXPECT_EQ(current_user_id(), 0u);
  }
  const std::optional<fs::path> exe = executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(fs::is_regular_file(*exe)) << path_text(*exe);
  // kExecutableSuffix lets one expectation cover systems whose programs have an extension and
  // those whose programs have none.
  EXPECT_EQ(path_text(exe->filename()), "platform_test" + std::string(kExecutableSuffix));
}

TEST(Paths, EnvironmentSnapshotAgreesWithSingleReads) {
  const std::map<std::string, std::string> all = process_environment();
  ASSERT_FALSE(all.empty());
  // Each snapshot entry is looked up again on its own; the name is streamed on failure so the
  // mismatching variable is named.
  for (const auto& [name, value] : all) EXPECT_EQ(process_env(name.c_str()), value) << name;
  EXPECT_EQ(process_env("KIV_SURELY_NOT_SET_ANYWHERE"), std::nullopt);
}

}  // namespace
