// The secrets file on Windows: as private as on Linux, whatever folder it is
// in (KIV_CONFIG_DIR=C:\kiv lets every user of the machine in), read back
// from its access list.
#include <gtest/gtest.h>

#include "keystore/file_store_test_fixture.h"
#include "platform/windows_test_support.h"

namespace {

// The secrets file, and the folders made for it, in a folder that admits
// everyone: in that folder itself and in a new folder inside it.
TEST_F(FileStoreTest, MadeInAFolderThatAdmitsEveryoneItAdmitsOnlyThisUser) {
  ASSERT_TRUE(wintest::set_access_list(dir_, L"D:P(A;OICI;FA;;;WD)"));
  const fs::path in_folder = dir_ / "secrets.json";
  ASSERT_TRUE(keystore_set(Keystore::file(in_folder), kDeviceKeySecret, "k").has_value());
  ASSERT_TRUE(keystore_set(store_, kDeviceKeySecret, "k").has_value());
  for (const fs::path& made : {in_folder, path_.parent_path(), path_}) {
    SCOPED_TRACE(path_text(made));
    const std::vector<std::string> sids = wintest::granted_sids(made);
    EXPECT_TRUE(wintest::only_private_sids(sids)) << testing::PrintToString(sids);
  }
}

// A secrets file that others can use is made private at its next use, with
// one line on standard error.
TEST_F(FileStoreTest, AFileOthersCanUseIsMadePrivateOnceWithAWarning) {
  put("{\"device-key\": \"k\"}");
  ASSERT_TRUE(wintest::set_access_list(path_, L"D:P(A;;FA;;;WD)"));
  const std::string said = stderr_of([&] { ASSERT_TRUE(keystore_get(store_, kDeviceKeySecret)->has_value()); });
  EXPECT_EQ(said, "kiv: " + path_text(path_) + " could be read by other users; its access list now admits only you\n");
  EXPECT_TRUE(wintest::only_private_sids(wintest::granted_sids(path_)))
      << testing::PrintToString(wintest::granted_sids(path_));
  EXPECT_EQ(stderr_of([&] { ASSERT_TRUE(keystore_set(store_, kLocalProxyKeySecret, "l").has_value()); }), "");
  EXPECT_TRUE(wintest::only_private_sids(wintest::granted_sids(path_)));
}

}  // namespace
