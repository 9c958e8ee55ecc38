/*
 * Checks that a TempDir is removed with its whole content when it goes out of scope, even after a
 * test has taken away the rights on folders inside it. It also checks that the name carries the
 * prefix and that two live TempDirs get different paths.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

#include "text.h"

namespace {

namespace fs = std::filesystem;

TEST(TempDir, IsRemovedWithItsContent) {
  fs::path kept;
  {
    kivtest::TempDir dir;
    kept = dir.path();
    fs::create_directories(dir / "a" / "b");
    EXPECT_TRUE(fs::is_directory(kept / "a" / "b"));
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, FoldersMadeUnreadableAreRemovedToo) {
  fs::path kept;
  {
    kivtest::TempDir dir("kiv-locked");
    kept = dir.path();
    EXPECT_TRUE(path_text(kept.filename()).starts_with("kiv-locked-"));
    fs::create_directories(dir / "shut" / "inner");
    std::ofstream(dir / "shut" / "inner" / "file") << "x";
    // "inner" is left with no rights and "shut" with read only, so a plain removal can't get
    // through them and the destructor has to add the owner's rights back first.
    fs::permissions(dir / "shut" / "inner", fs::perms::none);
    fs::permissions(dir / "shut", fs::perms::owner_read);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, EachIsItsOwn) {
  kivtest::TempDir a, b;
  EXPECT_NE(a.path(), b.path());
}

}  // namespace
