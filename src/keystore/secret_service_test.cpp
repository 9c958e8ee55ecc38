#include "keystore/secret_service.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include "keystore/keystore.h"
#include "keystore/secret_service_errors.h"

namespace fs = std::filesystem;

namespace {

bool in_test_keyring() {
  const char* flag = std::getenv("KIV_TEST_KEYRING");
  return flag != nullptr && std::string_view(flag) == "1";
}

// Runs a shell command; its standard output, and whether it exited with 0.
std::pair<std::string, bool> shell(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", false};
  std::string out;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  return {out, ::pclose(pipe) == 0};
}

// Locks the test keyring's default collection (locking never prompts).
void lock_login_keyring() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << error->message;
  const gchar* collections[] = {"/org/freedesktop/secrets/collection/login"};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
      g_variant_new("(@ao)", g_variant_new_objv(collections, 1)), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE,
      10000, nullptr, &error);
  g_object_unref(bus);
  ASSERT_NE(reply, nullptr) << error->message;
  g_variant_unref(reply);
}

TEST(MapKeychainError, UnreachableStoresAreUnavailableTheRestFailed) {
  using Kind = KeychainError::Kind;
  const std::pair<Kind, ErrorKind> cases[] = {
      {Kind::Platform, ErrorKind::KeychainUnavailable},       {Kind::NoStorageAccess, ErrorKind::KeychainUnavailable},
      {Kind::NoDefaultStore, ErrorKind::KeychainUnavailable}, {Kind::BadEncoding, ErrorKind::KeychainFailed},
      {Kind::Ambiguous, ErrorKind::KeychainFailed},           {Kind::Other, ErrorKind::KeychainFailed},
  };
  for (auto [kind, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(kind));
    AppError error = map_keychain_error({kind, "the store's words"});
    EXPECT_EQ(error.kind, expected);
    EXPECT_EQ(error.message, "the store's words");
  }
}

TEST(KeychainErrorFrom, SortsStoreErrorsByWhatTheUserCanDo) {
  using Kind = KeychainError::Kind;
  struct Case {
    const char* title;
    GError* error;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"socket missing", g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Could not connect"), Kind::Platform,
       "Could not connect"},
      {"no provider", g_error_new_literal(G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, "no service"), Kind::Platform,
       "no service"},
      {"access refused", g_error_new_literal(G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "denied"), Kind::NoStorageAccess,
       "denied"},
      {"locked", g_error_new_literal(SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "locked"), Kind::NoStorageAccess, "locked"},
      {"protocol", g_error_new_literal(SECRET_ERROR, SECRET_ERROR_PROTOCOL, "bad reply"), Kind::Other, "bad reply"},
      {"remote locked", g_dbus_error_new_for_dbus_error("org.freedesktop.Secret.Error.IsLocked", "is locked"),
       Kind::NoStorageAccess, "is locked"},
      {"remote unknown", g_dbus_error_new_for_dbus_error("com.example.Odd", "odd"), Kind::Other, "odd"},
      {"deadline", g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled"), Kind::Platform,
       "the Secret Service didn't answer within 15 seconds"},
      {"call time-out", g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached"), Kind::Platform,
       "the Secret Service didn't answer within 15 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    KeychainError sorted = keychain_error_from(c.error);
    EXPECT_EQ(sorted.kind, c.kind);
    EXPECT_EQ(sorted.text, c.text);
    g_error_free(c.error);
  }
}

// A session bus of our own with no service files: nothing provides the
// Secret Service on it, and nothing can be started. Gives its address and pid.
std::pair<std::string, pid_t> start_bare_bus() {
  std::string conf = (fs::temp_directory_path() / ("kiv-bare-bus-" + std::to_string(::getpid()) + ".conf")).string();
  std::FILE* f = std::fopen(conf.c_str(), "w");
  if (f == nullptr) return {"", -1};
  std::fputs(
      "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>",
      f);
  std::fclose(f);
  auto [out, ok] = shell("dbus-daemon --config-file=" + conf + " --fork --print-address=1 --print-pid=1");
  fs::remove(conf);
  auto newline = out.find('\n');
  if (!ok || newline == std::string::npos) return {"", -1};
  return {out.substr(0, newline), static_cast<pid_t>(std::atoi(out.c_str() + newline + 1))};
}

enum class Bus { Nowhere, Unset, WithoutService };

// Points this process at the given kind of bus, runs every OS-side operation,
// prints the set-up's error text and exits with 0 when all were unavailable.
[[noreturn]] void probe_unreachable(Bus bus) {
  pid_t daemon = -1;
  if (bus == Bus::Nowhere) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kiv-test-bus", 1);
  } else if (bus == Bus::Unset) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent/kiv-test-runtime", 1);
  } else {
    auto [address, pid] = start_bare_bus();
    if (pid <= 0) std::exit(2);
    daemon = pid;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  alarm(20);  // a hang fails the row instead of the whole run
  auto ready = keychain_store_ready();
  auto got = keystore_get(Keystore::keychain(), kDeviceKeySecret);
  auto set = keystore_set(Keystore::keychain(), kDeviceKeySecret, "k");
  auto del = keystore_delete(Keystore::keychain(), kDeviceKeySecret);
  auto unavailable = [](const auto& r) { return !r && r.error().kind == ErrorKind::KeychainUnavailable; };
  bool all = unavailable(ready) && unavailable(got) && unavailable(set) && unavailable(del);
  std::fprintf(stderr, "%s\n", ready ? "ready" : ready.error().text().c_str());
  if (daemon > 0) ::kill(daemon, SIGTERM);
  std::exit(all ? 0 : 1);
}

// Without a reachable Secret Service every OS-side operation answers
// KeychainUnavailable, quickly. Each row runs in a fresh process, as the
// set-up happens once per process.
TEST(SecretServiceUnreachable, AnswersUnavailable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, Bus> cases[] = {{"bus address pointing nowhere", Bus::Nowhere},
                                               {"no bus address at all", Bus::Unset},
                                               {"a bus without a Secret Service", Bus::WithoutService}};
  for (auto [title, bus] : cases) {
    SCOPED_TRACE(title);
    EXPECT_EXIT(probe_unreachable(bus), ::testing::ExitedWithCode(0),
                "the OS keychain isn't available \\(.+\\)\\. On Linux, start a Secret Service");
  }
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_test_keyring()) GTEST_SKIP() << "runs inside with_keyring.sh";
  }
};

TEST_F(SecretServiceTest, ItemsAreTheOnesSecretToolFinds) {
  ASSERT_TRUE(keychain_store_ready().has_value());
  ASSERT_TRUE(keystore_set(Keystore::keychain(), kDeviceKeySecret, "seed-text").has_value());
  auto [found, ok] = shell("secret-tool lookup service velmora username device-key");
  EXPECT_TRUE(ok);
  EXPECT_EQ(found, "seed-text");

  // And what people store by hand under those attributes is read back.
  auto [out, stored] = shell(
      "printf %s 'kiv-local-hand' | secret-tool store --label=hand service velmora username "
      "local-proxy-key");
  ASSERT_TRUE(stored) << out;
  auto got = keystore_get(Keystore::keychain(), kLocalProxyKeySecret);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->view(), "kiv-local-hand");
  ASSERT_TRUE(keystore_delete(Keystore::keychain(), kLocalProxyKeySecret).has_value());
  EXPECT_FALSE(shell("secret-tool lookup service velmora username local-proxy-key").second);
  ASSERT_TRUE(keystore_delete(Keystore::keychain(), kDeviceKeySecret).has_value());
}

TEST_F(SecretServiceTest, TwoItemsForOneNameAreAmbiguous) {
  for (const char* extra : {"one", "two"}) {
    auto [out, ok] = shell(std::string("printf x | secret-tool store --label=dup service velmora username "
                                       "next-day-credential copy ") +
                           extra);
    ASSERT_TRUE(ok) << out;
  }
  auto got = keystore_get(Keystore::keychain(), kNextDayCredentialSecret);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::KeychainFailed);
  auto del = keystore_delete(Keystore::keychain(), kNextDayCredentialSecret);
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().kind, ErrorKind::KeychainFailed);
  (void)shell("secret-tool clear service velmora username next-day-credential");
}

TEST_F(SecretServiceTest, AStoredSecretThatIsNotTextIsFailed) {
  auto [out, ok] = shell("printf '\\377\\376' | secret-tool store --label=bin service velmora username day-credential");
  ASSERT_TRUE(ok) << out;
  auto got = keystore_get(Keystore::keychain(), kDayCredentialSecret);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::KeychainFailed);
  ASSERT_TRUE(keystore_delete(Keystore::keychain(), kDayCredentialSecret).has_value());
}

// Child side of the test below: stores one name (creating its item when
// there is none) each time the test releases it, a byte on descriptor 3, and
// answers "ok" or the failure on descriptor 4. Ends when the test closes 3.
TEST(SecretServiceRacingWriter, StoresOnCue) {
  const char* writer = std::getenv("KIV_TEST_RACE_WRITER");
  if (!in_test_keyring() || writer == nullptr) GTEST_SKIP() << "run by the racing-writers test";
  auto answer = [](const std::string& line) { return ::write(4, line.data(), line.size()) == ssize_t(line.size()); };
  if (auto ready = keychain_store_ready(); !ready) {
    answer(ready.error().text() + "\n");
    return;
  }
  for (int round = 0;; ++round) {
    char cue = 0;
    if (::read(3, &cue, 1) != 1) return;
    auto set = keystore_set(Keystore::keychain(), kLocalProxyKeySecret, std::string("kiv-local-") + writer);
    ASSERT_TRUE(
        answer(set ? std::string("ok\n") : "round " + std::to_string(round) + ": " + set.error().text() + "\n"));
  }
}

// A writer process of the test below, started with its cue and answer pipes
// as descriptors 3 and 4.
struct RacingWriter {
  pid_t pid = -1;
  int cue = -1;     // the test writes a byte here to release the writer
  int answer = -1;  // the writer's line for each cue

  // Reads the writer's answer line; empty when the writer is gone.
  std::string read_answer() const {
    std::string line;
    char c = 0;
    while (::read(answer, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
};

RacingWriter start_racing_writer(const std::string& self, const char* name) {
  int cue[2], answer[2];
  if (::pipe2(cue, O_CLOEXEC) != 0 || ::pipe2(answer, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, cue[0], 3);
  posix_spawn_file_actions_adddup2(&actions, answer[1], 4);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string("KIV_TEST_RACE_WRITER=") + name);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=SecretServiceRacingWriter.*";
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  RacingWriter writer;
  if (::posix_spawn(&writer.pid, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) writer.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(cue[0]);
  ::close(answer[1]);
  writer.cue = cue[1];
  writer.answer = answer[0];
  return writer;
}

// Two processes that store a secret nobody holds yet, at the same moment,
// must leave one item behind, not two that make every later use ambiguous.
// Each round releases both writers at once, waits for both answers, counts
// the items and removes the one, so the next round creates it afresh.
TEST_F(SecretServiceTest, WritersRacingToCreateAnItemLeaveOne) {
  const std::string search = "secret-tool search --all service velmora username local-proxy-key 2>&1";
  (void)shell("secret-tool clear service velmora username local-proxy-key");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  RacingWriter writers[] = {start_racing_writer(self, "a"), start_racing_writer(self, "b")};
  for (const RacingWriter& w : writers) ASSERT_GT(w.pid, 0) << "couldn't start a writer";
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const RacingWriter& w : writers) ASSERT_EQ(::write(w.cue, "x", 1), 1);
    for (const RacingWriter& w : writers) EXPECT_EQ(w.read_answer(), "ok");
    auto [items, ok] = shell(search);
    std::size_t count = 0;
    for (std::size_t at = items.find("[/"); at != std::string::npos; at = items.find("\n[/", at + 1)) ++count;
    EXPECT_EQ(count, 1u) << items;
    ASSERT_TRUE(keystore_delete(Keystore::keychain(), kLocalProxyKeySecret).has_value());
  }
  for (const RacingWriter& w : writers) {
    ::close(w.cue);
    int status = 0;
    ::waitpid(w.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    ::close(w.answer);
  }
  auto set = keystore_set(Keystore::keychain(), kLocalProxyKeySecret, "kiv-local-last");
  ASSERT_TRUE(set.has_value()) << set.error().text();
  auto got = keystore_get(Keystore::keychain(), kLocalProxyKeySecret);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->view(), "kiv-local-last");
  (void)shell("secret-tool clear service velmora username local-proxy-key");
}

// A locked keyring hides its items: every operation must say the store is
// unavailable, never "no entry" (which would make a paired computer look
// unpaired). Runs in its own keyring session, as it leaves the keyring locked.
TEST(SecretServiceLocked, EveryOperationIsUnavailable) {
  if (!in_test_keyring()) GTEST_SKIP() << "runs inside with_keyring.sh";
  ASSERT_TRUE(keystore_set(Keystore::keychain(), kDeviceKeySecret, "seed").has_value());
  ASSERT_NO_FATAL_FAILURE(lock_login_keyring());

  auto got = keystore_get(Keystore::keychain(), kDeviceKeySecret);
  auto missing = keystore_get(Keystore::keychain(), kDayCredentialSecret);
  auto set = keystore_set(Keystore::keychain(), kDayCredentialSecret, "x");
  auto del = keystore_delete(Keystore::keychain(), kDeviceKeySecret);
  for (const Result<void>* r : {&set, &del}) {
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind, ErrorKind::KeychainUnavailable);
  }
  for (const auto* r : {&got, &missing}) {
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind, ErrorKind::KeychainUnavailable);
    EXPECT_NE(r->error().message.find("locked"), std::string::npos) << r->error().message;
  }
}

}  // namespace
