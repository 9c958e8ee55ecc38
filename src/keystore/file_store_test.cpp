#include "keystore/file_store.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <csignal>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <sstream>

#include "keystore/keystore.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "proto/json.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "kiv" / "secrets.json";
    store_ = Keystore::file(path_);
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void put(std::string_view text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  // Runs a key-store call and returns what it printed on standard error.
  template <class F>
  static std::string stderr_of(F&& call) {
    ::testing::internal::CaptureStderr();
    call();
    return ::testing::internal::GetCapturedStderr();
  }
  std::string warning() const {
    return "warning: KIV_KEYSTORE=file: the device key is stored unencrypted in " + path_.string() + " (mode 0600)\n";
  }

  kivtest::TempDir temp_{"kiv-secrets"};
  const fs::path dir_ = temp_.path();
  fs::path path_;
  Keystore store_;
};

TEST_F(FileStoreTest, WritesSortedKeysInTheExactLayoutWithMode0600) {
  // Stored out of order, to show the file sorts them by their bytes.
  const std::pair<std::string_view, std::string_view> entries[] = {
      {kNextDayCredentialSecret, "kiv1.next"},
      {kLocalProxyKeySecret, "kiv-local-x"},
      {kDeviceKeySecret, "c2VlZA"},
      {kDayCredentialSecret, "kiv1.\"today\""},
  };
  for (auto [name, value] : entries) {
    stderr_of([&] { ASSERT_TRUE(keystore_set(store_, name, value).has_value()); });
  }
  EXPECT_EQ(slurp(path_),
            "{\n"
            "  \"day-credential\": \"kiv1.\\\"today\\\"\",\n"
            "  \"device-key\": \"c2VlZA\",\n"
            "  \"local-proxy-key\": \"kiv-local-x\",\n"
            "  \"next-day-credential\": \"kiv1.next\"\n"
            "}");
  EXPECT_EQ(file_mode(path_), mode_t{0600});
  EXPECT_FALSE(fs::exists(json_temp_path(path_)));
}

TEST_F(FileStoreTest, WarnsWhenASaveCreatesTheFileAndOnlyThen) {
  EXPECT_EQ(stderr_of([&] { ASSERT_TRUE(keystore_set(store_, kLocalProxyKeySecret, "a").has_value()); }), warning());
  EXPECT_EQ(stderr_of([&] { ASSERT_TRUE(keystore_set(store_, kDeviceKeySecret, "b").has_value()); }), "");
  EXPECT_EQ(stderr_of([&] { ASSERT_TRUE(keystore_delete(store_, kDeviceKeySecret).has_value()); }), "");
  EXPECT_TRUE(fs::exists(path_));

  // The last secret going removes the file; the next save creates and warns again.
  ASSERT_TRUE(keystore_delete(store_, kLocalProxyKeySecret).has_value());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(stderr_of([&] { ASSERT_TRUE(keystore_set(store_, kDeviceKeySecret, "c").has_value()); }), warning());
  EXPECT_EQ(slurp(path_), "{\n  \"device-key\": \"c\"\n}");
}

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

TEST_F(FileStoreTest, DeletingAMissingNameLeavesTheFileUntouched) {
  const std::string compact = R"({"device-key":"k"})";
  put(compact);
  ASSERT_TRUE(keystore_delete(store_, kDayCredentialSecret).has_value());
  EXPECT_EQ(slurp(path_), compact);  // not even rewritten in the file's own layout
}

TEST_F(FileStoreTest, ALaterDuplicateKeyWinsAndWhiteSpaceAroundIsFine) {
  put(" \n{\"device-key\":\"first\",\"device-key\":\"second\"}\t\n");
  auto got = keystore_get(store_, kDeviceKeySecret);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->view(), "second");
}

TEST_F(FileStoreTest, BadFilesFailEveryOperationAndStayAsTheyAre) {
  const char* files[] = {
      "[]",                        // an array
      "{\"device-key\":1}",        // a number as a value
      "{\"device-key\":\"abc",     // cut off
      "{\"device-key\":\"k\"} x",  // something after the object
      "",                          // empty
      "{\"device-key\":null}",     // null is not a text
  };
  const std::string expected = path_.string() + " is not valid JSON";
  for (const char* text : files) {
    SCOPED_TRACE(text);
    put(text);
    auto got = keystore_get(store_, kDeviceKeySecret);
    auto set = keystore_set(store_, kDeviceKeySecret, "new");
    auto del = keystore_delete(store_, kDeviceKeySecret);
    for (const AppError* error :
         {got ? nullptr : &got.error(), set ? nullptr : &set.error(), del ? nullptr : &del.error()}) {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->kind, ErrorKind::KeychainFailed);
      EXPECT_EQ(error->message, expected);
    }
    EXPECT_EQ(slurp(path_), text);
  }
}

TEST_F(FileStoreTest, TextThatIsNotUtf8IsAReadError) {
  put("{\"device-key\":\"\xff\"}");
  auto got = keystore_get(store_, kDeviceKeySecret);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::Failed);
  EXPECT_EQ(got.error().message.rfind("couldn't read " + path_.string() + ": ", 0), 0u) << got.error().message;
}

TEST_F(FileStoreTest, AStaleTemporaryFileDoesNotBlockTheNextSave) {
  fs::create_directories(path_.parent_path());
  std::ofstream(json_temp_path(path_)) << "{\"half\":";
  ASSERT_TRUE(keystore_set(store_, kDeviceKeySecret, "k").has_value());
  EXPECT_EQ(slurp(path_), "{\n  \"device-key\": \"k\"\n}");
  EXPECT_FALSE(fs::exists(json_temp_path(path_)));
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

TEST_F(FileStoreTest, PathErrorsNameThePath) {
  auto no_name = file_store_save("/", {});
  ASSERT_FALSE(no_name.has_value());
  EXPECT_EQ(no_name.error().message, "bad secrets path /");

  std::ofstream(dir_ / "plain-file") << "x";
  fs::path under_file = dir_ / "plain-file" / "kiv" / "secrets.json";
  SecretMap one;
  one.emplace("device-key", Secret("k"));
  auto blocked = file_store_save(under_file, one);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message.rfind("couldn't create " + under_file.parent_path().string() + ": ", 0), 0u)
      << blocked.error().message;
}

TEST(JsonTempPath, ReplacesTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/c/kiv/secrets.json", "/c/kiv/secrets.json.tmp"},
      {"/c/update.json", "/c/update.json.tmp"},
      {"/c/state.txt", "/c/state.json.tmp"},
      {"/c/archive.tar.gz", "/c/archive.tar.json.tmp"},
      {"/c/noext", "/c/noext.json.tmp"},
      {"/c/.hidden", "/c/.hidden.json.tmp"},
      {"/c/trailing.", "/c/trailing.json.tmp"},
      {"relative.json", "relative.json.tmp"},
  };
  for (auto [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(json_temp_path(in), fs::path(out));
  }
}

TEST(SecretsFileText, LaysOutOneEntryPerLine) {
  SecretMap one;
  one.emplace("device-key", Secret("k"));
  EXPECT_EQ(secrets_file_text(one), "{\n  \"device-key\": \"k\"\n}");
  SecretMap escapes;
  escapes.emplace("b", Secret("\x1f\r"));
  escapes.emplace("a", Secret("\xC3\xA9/"));
  EXPECT_EQ(secrets_file_text(escapes), "{\n  \"a\": \"\xC3\xA9/\",\n  \"b\": \"\\u001f\\r\"\n}");
}

// The shared reading outcomes for the secrets file: the reader's own error
// text, and the key store's "is not valid JSON" for every refused input.
TEST_F(FileStoreTest, SharedSecretsVectors) {
  std::ifstream in(KIV_SOURCE_DIR "/tests/vectors/json_records.json", std::ios::binary);
  ASSERT_TRUE(in) << "missing vectors";
  std::stringstream text;
  text << in.rdbuf();
  auto doc = boost::json::parse(text.str());
  int seen = 0;
  for (const auto& item : doc.at("cases").as_array()) {
    const auto& c = item.as_object();
    if (c.at("record").as_string() != "Secrets") continue;
    ++seen;
    std::string input(c.at("input").as_string());
    bool ok = c.at("ok").as_bool();
    SCOPED_TRACE(input);

    auto read = proto::json::read_text_map(input, [](std::string&&, std::string&&) {});
    EXPECT_EQ(static_cast<bool>(read), ok);
    if (!ok && !read) {
      EXPECT_EQ(read.error().text, std::string(c.at("error").as_string()));
    }

    put(input);
    auto loaded = file_store_load(path_);
    ASSERT_EQ(loaded.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(loaded.error().message, path_.string() + " is not valid JSON");
    }
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
