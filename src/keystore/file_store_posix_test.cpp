// The secrets file cases that need POSIX: permission bits, a file size limit
// in a forked child, two forked writers, and a child whose flock fails.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>

#include "keystore/file_store_test_fixture.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace {

// A secrets file left readable by others (chmod 644) is narrowed to 0600 at
// its next use, with one line on standard error.
TEST_F(FileStoreTest, AFileOthersCanReadIsTightenedOnceWithAWarning) {
  put("{\"device-key\": \"k\"}");
  ::chmod(path_.c_str(), 0644);
  const std::string said = stderr_of([&] { ASSERT_TRUE(keystore_get(store_, kDeviceKeySecret)->has_value()); });
  EXPECT_EQ(said, "kiv: " + path_.string() + " could be read by other users; its mode is now 0600\n");
  EXPECT_EQ(file_mode(path_), mode_t{0600});
  EXPECT_EQ(stderr_of([&] { ASSERT_TRUE(keystore_set(store_, kLocalProxyKeySecret, "l").has_value()); }), "");
  EXPECT_EQ(file_mode(path_), mode_t{0600});
}

// A save whose temporary file can't be written in full (a size limit, as on a
// full disk) fails with the write error and leaves the old file as it was.
TEST_F(FileStoreTest, AFailedWriteLeavesTheOldContentIntact) {
  const std::string old = "{\n  \"device-key\": \"old\"\n}";
  put(old);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto saved = keystore_set(Keystore::file(path_), kDayCredentialSecret, std::string(4096, 't'));
    std::string message = saved ? "saved" : saved.error().message;
    (void)!::write(pipe_fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    message.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(message, "couldn't write " + json_temp_path(path_).string() + ": " +
                         std::make_error_code(std::errc::file_too_large).message());
  EXPECT_EQ(slurp(path_), old);
  // The next save clears the left-over temporary file and succeeds.
  ASSERT_TRUE(keystore_set(store_, kDeviceKeySecret, "new").has_value());
  EXPECT_EQ(slurp(path_), "{\n  \"device-key\": \"new\"\n}");
}

// A secrets.json that is a link to a file kept elsewhere stays a link: the
// secrets go into the file it names, and the last one going removes that file.
TEST_F(FileStoreTest, ALinkedSecretsFileIsWrittenThroughItsLink) {
  const fs::path vault = dir_ / "vault";
  fs::create_directories(vault);
  fs::create_directories(path_.parent_path());
  std::ofstream(vault / "secrets.json", std::ios::binary) << "{\n  \"device-key\": \"k\"\n}";
  ::chmod((vault / "secrets.json").c_str(), 0600);
  fs::create_symlink("../vault/secrets.json", path_);
  EXPECT_EQ(stderr_of([&] { ASSERT_TRUE(keystore_set(store_, kLocalProxyKeySecret, "l").has_value()); }), "");
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(slurp(vault / "secrets.json"), "{\n  \"device-key\": \"k\",\n  \"local-proxy-key\": \"l\"\n}");
  EXPECT_EQ(file_mode(vault / "secrets.json"), mode_t{0600});
  for (std::string_view name : {kDeviceKeySecret, kLocalProxyKeySecret}) {
    ASSERT_TRUE(keystore_delete(store_, name).has_value()) << name;
  }
  EXPECT_TRUE(fs::is_empty(vault));
  EXPECT_TRUE(fs::is_symlink(path_));
}

// Two processes changing different secrets at the same time both keep their change.
TEST_F(FileStoreTest, ConcurrentChangesFromTwoProcessesAreNotLost) {
  constexpr int kRounds = 40;
  pid_t children[2];
  const std::string_view names[2] = {kLocalProxyKeySecret, kNextDayCredentialSecret};
  for (int i = 0; i < 2; ++i) {
    children[i] = ::fork();
    ASSERT_GE(children[i], 0);
    if (children[i] == 0) {
      for (int round = 0; round < kRounds; ++round) {
        auto saved = keystore_set(Keystore::file(path_), names[i], "value-" + std::to_string(round));
        if (!saved) {
          std::fprintf(stderr, "child: %s\n", saved.error().message.c_str());
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (std::string_view name : names) {
    SCOPED_TRACE(name);
    auto got = keystore_get(store_, name);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->view(), "value-" + std::to_string(kRounds - 1));
  }
}

// Where the file system refuses to lock a folder (NFS gives EBADF, as a
// folder can't be opened for writing, or ENOLCK without a lock service), the
// file store still works, unlocked. A child process plays that file system by
// having every flock fail with the row's error.
TEST_F(FileStoreTest, WorksWhereFoldersCannotBeLocked) {
  const std::pair<const char*, int> cases[] = {{"EBADF", EBADF}, {"ENOLCK", ENOLCK}, {"EOPNOTSUPP", EOPNOTSUPP}};
  for (auto [title, refusal] : cases) {
    SCOPED_TRACE(title);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      auto report = [&](const std::string& message) {
        (void)!::write(pipe_fds[1], message.data(), message.size());
        ::_exit(0);
      };
      sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(refusal) & SECCOMP_RET_DATA)),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        report("no seccomp");
      }
      auto lock = lock_for_changes(dir_ / "secrets.json");
      if (!lock) report("lock_for_changes: " + lock.error().message);
      if (lock->held()) report("flock was not refused");
      std::string failed;
      (void)stderr_of([&] {  // the first save warns that it creates the file
        auto saved = keystore_set(Keystore::file(path_), kDeviceKeySecret, "k");
        if (!saved) failed = saved.error().message;
      });
      if (!failed.empty()) report("set: " + failed);
      auto saved = keystore_set(Keystore::file(path_), kDayCredentialSecret, "kiv1.t");
      if (!saved) report("set: " + saved.error().message);
      auto removed = keystore_delete(Keystore::file(path_), kDeviceKeySecret);
      if (!removed) report("delete: " + removed.error().message);
      report("ok");
    }
    ::close(pipe_fds[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
      message.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (message == "no seccomp") GTEST_SKIP() << "seccomp filters are not allowed here";
    EXPECT_EQ(message, "ok");
    EXPECT_EQ(slurp(path_), "{\n  \"day-credential\": \"kiv1.t\"\n}");
    fs::remove(path_);
  }
}

}  // namespace
