#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
// clang-format off
#include <sddl.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/captured_run.h"
#include "platform/error_text.h"
#include "platform/file_lock.h"
#include "platform/file_times.h"
#include "platform/files.h"
#include "platform/spawn.h"
#include "platform/windows_test_support.h"
#include "testing/temp_dir.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether a fresh handle of `path` could take the lock now, without waiting.
bool lock_is_free(const fs::path& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED at_start{};
  const bool free =
      ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at_start) != 0;
  ::CloseHandle(file);
  return free;
}

TEST(FileLockWindows, ASecondHandleOfTheSameProcessIsExcluded) {
  const kivtest::TempDir dir("kiv-lock");
  const fs::path file = dir / "token.lock";
  {
    auto lock = lock_file_exclusive(file);
    ASSERT_TRUE(lock.has_value());
    EXPECT_FALSE(lock_is_free(file));
  }
  EXPECT_TRUE(lock_is_free(file)) << "closing the handle releases the lock";
}

// The token lock, and the secrets file's change lock (a lock file beside it:
// LockFileEx refuses a folder's handle), held by another process.
TEST(FileLockWindows, AnotherProcessHoldingTheLockIsWaitedFor) {
  struct Row {
    const char* mode;  // the helper's
    Result<FileLock> (*take)(const fs::path&);
    const char* file;
    const char* locked_file;
  };
  const Row rows[] = {
      {"lock", lock_file_exclusive, "token.lock", "token.lock"},
      {"lock-changes", lock_for_changes, "secrets.json", "secrets.json.lock"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    const kivtest::TempDir dir("kiv-lock");
    const fs::path file = dir / row.file;
    wintest::NamedEvent locked, release;
    ASSERT_EQ(spawn_detached(wintest::helper(), {row.mode, path_text(file), locked.name(), release.name()}),
              std::error_code());
    ASSERT_TRUE(locked.wait());
    EXPECT_FALSE(lock_is_free(dir / row.locked_file));
    // This process asks for the lock while the other holds it, and is seen
    // to wait until that one lets go.
    std::atomic<bool> got{false};
    auto taking = std::async(std::launch::async, [&] {
      auto lock = row.take(file);
      got = true;
      return lock;
    });
    EXPECT_EQ(taking.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_FALSE(got.load());
    release.set();
    ASSERT_EQ(taking.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    auto lock = taking.get();
    ASSERT_TRUE(lock.has_value()) << lock.error().message;
    EXPECT_TRUE(lock->held());
    EXPECT_FALSE(lock_is_free(dir / row.locked_file));
  }
}

// The change lock's file removed by its holder while another waits on it:
// the waiter, handed a lock on the removed file, takes the lock of the file
// now at that name, so a newcomer still waits for it.
TEST(FileLockWindows, RemovingTheLockFileWhileHeldKeepsHoldersApart) {
  const kivtest::TempDir dir("kiv-lock");
  const fs::path secrets = dir / "secrets.json";
  const fs::path lock_file = dir / "secrets.json.lock";
  auto first = lock_for_changes(secrets);
  ASSERT_TRUE(first.has_value());
  std::promise<void> let_go;
  auto waiter = std::async(std::launch::async, [&] {
    auto lock = lock_for_changes(secrets);
    let_go.get_future().wait();
    return lock.has_value() ? std::string() : lock.error().message;
  });
  // The waiter has the file open and waits for its lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(remove_change_lock(secrets, *first), std::error_code());
  EXPECT_FALSE(fs::exists(lock_file));
  *first = FileLock();
  // The waiter, handed the lock of the removed file, makes the file anew and
  // locks it (a bounded wait: without that it never comes).
  for (int i = 0; i < 100 && !(fs::exists(lock_file) && !lock_is_free(lock_file)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto newcomer = std::async(std::launch::async, [&] { return lock_for_changes(secrets).has_value(); });
  EXPECT_EQ(newcomer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "a newcomer got the lock while the waiter held it";
  let_go.set_value();
  EXPECT_EQ(waiter.get(), "");
  EXPECT_TRUE(newcomer.get());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(path_text(entry.path().filename()));
  EXPECT_EQ(left, std::vector<std::string>{"secrets.json.lock"});
}

TEST(FileLockWindows, ErrorsNameTheStep) {
  const kivtest::TempDir dir("kiv-lock");
  const fs::path file = dir / "missing" / "token.lock";
  auto lock = lock_file_exclusive(file);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().message, "couldn't open " + path_text(file) + ": " +
                                      system_error_text(std::error_code(ERROR_PATH_NOT_FOUND, std::system_category())));
}

// The update's steps: the running executable moved aside, the new one moved
// in; the moved-aside file can be neither replaced nor removed while it runs.
TEST(ReplaceExecutableWindows, ARunningExecutableIsMovedAsideAndReplaced) {
  const kivtest::TempDir dir("kiv-replace");
  const fs::path exe = dir / "kiv.exe";
  const fs::path old = dir / "kiv.exe.old";
  fs::copy_file(wintest::helper(), exe);
  wintest::NamedEvent stop;
  ASSERT_EQ(spawn_detached(exe, {"wait", stop.name()}), std::error_code());
  // The child has its image open once this can't replace it.
  std::ofstream(dir / "new") << "new";
  std::error_code replaced;
  for (int i = 0; i < 1000 && !(replaced = rename_replacing(dir / "new", exe)); ++i) {
    fs::copy_file(exe, dir / "again", fs::copy_options::overwrite_existing);
    ASSERT_EQ(rename_replacing(dir / "again", exe), std::error_code());
    ::Sleep(10);
  }
  ASSERT_EQ(replaced, std::errc::permission_denied) << "a running executable isn't replaced";

  ASSERT_EQ(rename_replacing(exe, old), std::error_code());
  ASSERT_EQ(rename_replacing(dir / "new", exe), std::error_code());
  EXPECT_EQ(slurp(exe), "new");
  std::ofstream(dir / "other") << "other";
  EXPECT_EQ(rename_replacing(dir / "other", old), std::errc::permission_denied);
  EXPECT_FALSE(::DeleteFileW(old.c_str()));
  stop.set();
}

TEST(FilesWindows, SyncedWritesReplaceTheWholeContent) {
  const kivtest::TempDir dir("kiv-synced");
  const fs::path file = dir / ".kiv.update-1";
  ASSERT_EQ(write_file_synced(file, "a longer first content", 0755), std::error_code());
  ASSERT_EQ(write_file_synced(file, "second", 0755), std::error_code());
  EXPECT_EQ(slurp(file), "second");
  EXPECT_EQ(write_file_synced(dir / "missing" / "x", "x", 0755), std::errc::no_such_file_or_directory);
  EXPECT_EQ(current_process_id(), static_cast<long>(::GetCurrentProcessId()));
}

// An ACL that denies writing the file to everyone is refused as the read-only
// attribute is (wine keeps such an ACL as that attribute; Windows as the ACL).
TEST(FilesWindows, AnAclThatDeniesWritingIsRefused) {
  const kivtest::TempDir dir("kiv-acl");
  const fs::path file = dir / "settings.json";
  std::ofstream(file) << "the user's own";
  const auto set_acl = [&](const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
    EXPECT_TRUE(::SetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, descriptor));
    ::LocalFree(descriptor);
  };
  // Denied: writing data, appending, extended attributes and attributes.
  set_acl(L"D:P(D;;0x116;;;WD)(A;;FA;;;WD)");
  const std::error_code denied = write_access_error(file);
  EXPECT_EQ(denied, std::error_code(ERROR_ACCESS_DENIED, std::system_category()));
  auto written = write_file_atomically(file, "kiv's");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "couldn't write " + path_text(file) + ": " + system_error_text(denied));
  set_acl(L"D:P(A;;FA;;;WD)");
  EXPECT_EQ(write_access_error(file), std::error_code());
  EXPECT_EQ(slurp(file), "the user's own");
}

// Private folders and files (modes 0700 and 0600) admit only this user,
// SYSTEM and the administrators, whatever their folder lets in; other files
// take what the folder passes on.
TEST(FilesWindows, PrivateFoldersAndFilesAdmitOnlyThisUser) {
  const kivtest::TempDir dir("kiv-private");
  ASSERT_TRUE(wintest::set_access_list(dir.path(), L"D:P(A;OICI;FA;;;WD)"));
  ASSERT_THAT(wintest::granted_sids(dir.path()), testing::Contains("S-1-1-0"));

  const fs::path folder = dir / "kiv" / "inner";
  ASSERT_EQ(create_private_directories(folder), std::error_code());
  const fs::path in_open_folder = dir / "secrets.json";
  ASSERT_TRUE(replace_file_atomically(in_open_folder, dir / "secrets.json.tmp", "{}", 0600).has_value());
  const fs::path in_private_folder = folder / "secrets.json";
  ASSERT_TRUE(replace_file_atomically(in_private_folder, folder / "secrets.json.tmp", "{}", 0600).has_value());
  const fs::path shared = dir / "update.json";
  ASSERT_TRUE(replace_file_atomically(shared, dir / "update.json.tmp", "{}", 0644).has_value());

  for (const fs::path& made : {dir / "kiv", folder, in_open_folder, in_private_folder}) {
    SCOPED_TRACE(path_text(made));
    const std::vector<std::string> sids = wintest::granted_sids(made);
    EXPECT_TRUE(wintest::only_private_sids(sids)) << testing::PrintToString(sids);
    EXPECT_EQ(file_admits_others(made), false);
  }
  EXPECT_FALSE(wintest::only_private_sids(wintest::granted_sids(shared)));
  EXPECT_EQ(file_admits_others(shared), true);
  EXPECT_EQ(file_admits_others(dir / "missing"), std::nullopt);
}

TEST(FilesWindows, AFileOthersCanUseIsMadePrivate) {
  const kivtest::TempDir dir("kiv-private");
  const fs::path file = dir / "secrets.json";
  std::ofstream(file) << "{}";
  ASSERT_TRUE(wintest::set_access_list(file, L"D:P(A;;FA;;;WD)"));
  ASSERT_EQ(file_admits_others(file), true);
  ASSERT_EQ(make_file_private(file), std::error_code());
  EXPECT_TRUE(wintest::only_private_sids(wintest::granted_sids(file)))
      << testing::PrintToString(wintest::granted_sids(file));
  EXPECT_EQ(file_admits_others(file), false);
  EXPECT_EQ(slurp(file), "{}");
  EXPECT_NE(make_file_private(dir / "missing"), std::error_code());
}

TEST(FilesWindows, ModesAreNotUsed) {
  const kivtest::TempDir dir("kiv-modes");
  std::ofstream(dir / "secrets.json") << "{}";
  EXPECT_EQ(file_mode(dir / "secrets.json"), std::nullopt);
  EXPECT_EQ(set_file_mode(dir / "secrets.json", 0600), std::error_code());
  EXPECT_TRUE(is_executable_file(wintest::helper()));
  EXPECT_FALSE(is_executable_file(dir.path()));
}

TEST(FileTimesWindows, TheTextIsTheLastWriteTimeInIntervals) {
  const kivtest::TempDir dir("kiv-times");
  const fs::path file = dir / "kiv.exe";
  std::ofstream(file) << "x";
  const std::uint64_t intervals = 133'456'789'012'345'671ULL;
  const HANDLE handle = ::CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  const FILETIME time{static_cast<DWORD>(intervals), static_cast<DWORD>(intervals >> 32)};
  ASSERT_TRUE(::SetFileTime(handle, nullptr, nullptr, &time));
  ::CloseHandle(handle);
  EXPECT_EQ(file_modified_time_text(file), "SystemTime { intervals: 133456789012345671 }");
  // 1601 to 1970 is 11,644,473,600 s.
  EXPECT_EQ(file_modified_time(file), (FileTime{13'345'678'901 - 11'644'473'600, 234'567'100}));
  EXPECT_EQ(file_modified_time_text(dir / "missing"), std::nullopt);
}

}  // namespace
