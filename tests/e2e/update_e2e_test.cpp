// `kiv update` end to end: a copy of the built kiv in a temporary folder
// updates itself from kiv-sim's signed release folder, refuses every release
// that isn't vouched for, and a proxy started from that copy hands over to
// the new executable once its streamed request is done.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "forward_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::SimComputer;
using kivtest::ProcessResult;

// The largest release file the updater accepts; the refusal case that pads the executable to one
// byte more expects the size error.
constexpr std::uintmax_t kExecutableLimit = 67108864;

#if defined(__aarch64__)
// The name the sim serves the executable under, and the one the updater looks for, follows the
// test machine's architecture.
constexpr const char* kReleaseName = "kiv-aarch64-unknown-linux-gnu";
#else
constexpr const char* kReleaseName = "kiv-x86_64-unknown-linux-gnu";
#endif

// Opening at the end lets tellg give the size for one read; a file that can't be opened gives "".
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Sorted, so comparisons with expected lists don't depend on the directory's iteration order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Files the sim serves: the built kiv with a marker after its last byte, so
// the old and the new executable differ and both run.
struct ReleaseFiles {
  kivtest::TempDir dir;
  // Initialised after `dir` because it is declared after it and uses its path.
  fs::path executable = dir.path() / "served-kiv";
  ReleaseFiles() {
    write_bytes(executable, read_bytes(KIV_BIN));
    // A sanitizer build is larger than any release may be; without its debug
    // sections it still runs and fits.
    if (fs::file_size(executable) > kExecutableLimit - 1024) {
      kivtest::run_process(kivtest::find_program("strip"), {"--strip-debug", executable.string()});
    }
    // Appended after any stripping, so the served file still ends with the marker and differs from
    // the old copy, which ends with "old build".
    std::ofstream(executable, std::ios::binary | std::ios::app) << "new release";
    fs::permissions(executable, fs::perms::owner_all);
  }
  // The version is what the sim's VERSION file announces; the served executable itself still
  // reports the built version, 0.1.5.
  std::vector<std::string> sim_args(const std::string& version) const {
    return {"--release-key",     KIV_SOURCE_DIR "/tests/kiv-sim/release-test-key.pem",
            "--release-version", version,
            "--release-exe",     executable.string(),
            "--release-name",    kReleaseName};
  }
};

class UpdateE2e : public ::testing::Test {
 protected:
  // `release` is declared before `computer`, so its arguments exist when the sim starts; `bin` and
  // `exe` come after `computer` because they use its folder.
  explicit UpdateE2e(const std::string& version = "0.1.6") : computer(release.sim_args(version)) {
    fs::create_directories(bin);
    old_bytes = read_bytes(KIV_BIN) + "old build";
    // The copy is the built kiv with another trailer, given mode 0751 so the update's preservation
    // of the permission bits can be checked.
    write_bytes(exe, old_bytes);
    ::chmod(exe.c_str(), 0751);
    // The updater reads its release folder from KIV_API_URL, which gives folder_url's sim_url +
    // "/kiv/latest".
    computer.options().env["KIV_API_URL"] = computer.sim_url();
    // Left out of the environment so `--auto` runs aren't switched off; tests set it where they
    // need it off.
    computer.options().env["KIV_AUTO_UPDATE"] = std::nullopt;
  }

  // The copy, with room for the large downloads on a busy machine.
  ProcessResult copy(const std::vector<std::string>& args) {
    // The options are copied at each call, so environment changes a test makes on
    // computer.options() reach every later run of the copy.
    kivtest::ProcessOptions options = computer.options();
    options.time_limit = std::chrono::minutes(2);
    return kivtest::run_process(exe.string(), args, options);
  }
  std::string folder_url() const { return computer.sim_url() + "/kiv/latest"; }
  void release_switch(const std::string& json) { computer.sim("POST", "/sim/release", json); }
  // `fields` are raw JSON members; file "SHA256SUMS.sig" with "\"status\":404" sends
  // {"path":"/kiv/latest/SHA256SUMS.sig","status":404}.
  void path_switch(const std::string& file, const std::string& fields) {
    computer.sim("POST", "/sim/switch", "{\"path\":\"/kiv/latest/" + file + "\"," + fields + "}");
  }
  // Besides the unchanged bytes, no kiv.old or leftover download may sit beside the copy.
  void expect_untouched() {
    EXPECT_EQ(read_bytes(exe), old_bytes);
    EXPECT_EQ(names_in(bin), std::vector<std::string>{"kiv"});
  }

  ReleaseFiles release;
  SimComputer computer;
  fs::path bin = computer.dir() / "bin";
  fs::path exe = bin / "kiv";
  std::string old_bytes;
};

TEST_F(UpdateE2e, ACopyUpdatesItselfAndKeepsTheOldOneUntilTheNextToken) {
  auto r = copy({"update"});
  ASSERT_TRUE(e2e::exited_with(r, 0));
  EXPECT_EQ(r.out, "Updated kiv from 0.1.5 to 0.1.6.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_bytes(exe), read_bytes(release.executable));
  EXPECT_EQ(read_bytes(bin / "kiv.old"), old_bytes);
  EXPECT_EQ(names_in(bin), (std::vector<std::string>{"kiv", "kiv.old"}));
  struct stat info {};
  ASSERT_EQ(::stat(exe.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0751u) << "the new executable keeps the old one's permission bits";
  // Still 0.1.5: the served release is the same build with a marker, so only its bytes show the
  // update.
  auto version = copy({"--version"});
  EXPECT_TRUE(e2e::exited_with(version, 0));
  EXPECT_NE(version.out.find("0.1.5"), std::string::npos) << version.out;

  // The next `kiv token` of the new executable removes the old one.
  ASSERT_TRUE(computer.pair());
  // Off, so this token doesn't start the daily check and ask the sim again.
  computer.options().env["KIV_AUTO_UPDATE"] = "0";
  auto token = copy({"token"});
  ASSERT_TRUE(e2e::exited_with(token, 0));
  EXPECT_EQ(names_in(bin), std::vector<std::string>{"kiv"});
  // The key is the token's output without its trailing line feed; stopping the proxy with it keeps
  // it from outliving the test.
  const std::string key = token.out.substr(0, token.out.size() - 1);
  e2e::http_call(computer.port(), {"POST", "/kiv/stop", {"authorization: Bearer " + key}, "", {}});
}

TEST_F(UpdateE2e, ANewerVersionWithACarriageReturnIsTrimmed) {
  // The sim serves "0.1.6\r\n"; the carriage return must not make the version unreadable.
  release_switch(R"({"version":"0.1.6\r\n"})");
  auto r = copy({"update"});
  ASSERT_TRUE(e2e::exited_with(r, 0));
  EXPECT_EQ(r.out, "Updated kiv from 0.1.5 to 0.1.6.\n");
  EXPECT_EQ(read_bytes(exe), read_bytes(release.executable));
}

TEST_F(UpdateE2e, AReleaseThatIsNotNewerDownloadsNothingMore) {
  struct Case {
    const char* name;
    const char* release;
  };
  // The third case sits exactly at VERSION's size limit and is read, unlike the 65537-byte refusal
  // case, yet is not newer.
  const Case cases[] = {
      {"the same version", R"({"version":"0.1.5\n"})"},
      {"an older version", R"({"version":"0.0.99"})"},
      {"a VERSION of exactly the limit", R"({"version":"0.1.5","pad_to":{"VERSION":65536}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    release_switch(c.release);
    // Counts start from zero for each case, so the two runs below make exactly two VERSION
    // requests.
    computer.sim("POST", "/sim/reset-counts");
    auto r = copy({"update"});
    EXPECT_TRUE(e2e::exited_with(r, 0));
    EXPECT_EQ(r.out, "kiv 0.1.5 is the latest release.\n");
    EXPECT_EQ(r.err, "");
    auto quiet = copy({"update", "--auto"});
    EXPECT_TRUE(e2e::exited_with(quiet, 0));
    EXPECT_EQ(quiet.out + quiet.err, "");
    EXPECT_EQ(computer.count("/kiv/latest/VERSION"), 2);
    // No SHA256SUMS request shows that nothing past VERSION was downloaded once the release proved
    // not newer.
    EXPECT_EQ(computer.count("/kiv/latest/SHA256SUMS"), 0);
    expect_untouched();
  }
}

// Each case is run twice, by hand and with `--auto`, and neither may change the copy.
TEST_F(UpdateE2e, EveryRefusalLeavesTheExecutableUntouched) {
  const std::string name = kReleaseName;
  struct Case {
    const char* name;
    std::string release;  // POST /sim/release
    std::string file;     // with `fields`: a switch on that file's path
    std::string fields;
    // A trailing "*" is for messages that end with an error text from the system, which the test
    // can't predict.
    std::string message;  // after "kiv: couldn't update kiv: "; a trailing "*" matches any rest
  };
  const std::string unsigned_text = "the release isn't signed with kiv's release key, so kiv didn't install it";
  const Case cases[] = {
      {"another key", R"({"other_key":true})", "", "", unsigned_text},
      {"a 65-byte signature", R"({"signature_length":65})", "", "", unsigned_text},
      {"the executable's digest", R"({"wrong_digest":")" + name + "\"}", "", "",
       name + " doesn't match the signed release, so kiv didn't install it"},
      {"VERSION's digest", R"({"wrong_digest":"VERSION"})", "", "",
       "VERSION doesn't match the signed release, so kiv didn't install it"},
      {"the executable not listed", R"({"unlisted":")" + name + "\"}", "", "",
       "the signed release doesn't list " + name},
      {"a malformed line", R"({"malformed_line":true})", "", "", "SHA256SUMS has a malformed line"},
      {"not a version", R"({"version":"v0.1.6\n"})", "", "", "the release's VERSION isn't a version number"},
      {"VERSION over the limit", R"({"version":"0.1.6","pad_to":{"VERSION":65537}})", "", "",
       folder_url() + "/VERSION is larger than any kiv release file"},
      {"the executable over the limit", R"({"pad_to":{")" + name + R"(":67108865}})", "", "",
       folder_url() + "/" + name + " is larger than any kiv release file"},
      {"no signature", "{}", "SHA256SUMS.sig", R"("status":404)",
       folder_url() + "/SHA256SUMS.sig answered 404 Not Found"},
      {"a dropped answer", "{}", name, R"("broken":"close")", "couldn't reach " + folder_url() + "/" + name + ": *"},
      {"a cut-off body", "{}", name, R"("broken":"short-body")",
       "couldn't download " + folder_url() + "/" + name + ": *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool automatic : {false, true}) {
      // Each run starts from the sim's reset state, so a file switch of the case before can't
      // carry over.
      computer.sim("POST", "/sim/reset");
      release_switch(c.release);
      if (!c.file.empty()) path_switch(c.file, c.fields);
      auto r = automatic ? copy({"update", "--auto"}) : copy({"update"});
      // The automatic run swallows every refusal: status 0 and no output; the manual one fails
      // with status 1 and the message.
      if (automatic) {
        EXPECT_TRUE(e2e::exited_with(r, 0));
        EXPECT_EQ(r.out + r.err, "");
      } else {
        EXPECT_TRUE(e2e::exited_with(r, 1));
        EXPECT_EQ(r.out, "");
        const std::string expected = "kiv: couldn't update kiv: " + c.message;
        // Only the prefix before the "*" is compared, and the message must still end its line.
        if (expected.ends_with("*")) {
          EXPECT_TRUE(r.err.starts_with(expected.substr(0, expected.size() - 1))) << r.err;
          EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
        } else {
          EXPECT_EQ(r.err, expected + "\n");
        }
      }
      expect_untouched();
    }
  }
}

TEST_F(UpdateE2e, AutomaticRunsOffOrUnreachableAreSilent) {
  // Surrounding spaces are ignored: " 0 " still switches automatic runs off, so no VERSION request
  // is made and no update.json written.
  computer.options().env["KIV_AUTO_UPDATE"] = " 0 ";
  auto off = copy({"update", "--auto"});
  EXPECT_TRUE(e2e::exited_with(off, 0));
  EXPECT_EQ(off.out + off.err, "");
  EXPECT_EQ(computer.count("/kiv/latest/VERSION"), 0);
  EXPECT_FALSE(fs::exists(computer.dir() / "config" / "update.json"));

  // A loopback port nothing answers on; the manual run fails with "couldn't reach" naming the
  // VERSION URL.
  computer.options().env["KIV_API_URL"] = "http://127.0.0.1:1";
  auto manual = copy({"update"});
  EXPECT_TRUE(e2e::exited_with(manual, 1));
  EXPECT_TRUE(
      manual.err.starts_with("kiv: couldn't update kiv: couldn't reach http://127.0.0.1:1/kiv/latest/VERSION: "))
      << manual.err;
  // With automatic updates back on, the same unreachable folder still gives a silent run with
  // status 0.
  computer.options().env["KIV_AUTO_UPDATE"] = std::nullopt;
  auto unreachable = copy({"update", "--auto"});
  EXPECT_TRUE(e2e::exited_with(unreachable, 0));
  EXPECT_EQ(unreachable.out + unreachable.err, "");
  expect_untouched();
}

// The daily check of `kiv token`, against a release that is not newer (the
// detached update runs the built kiv itself, which must stay as it is).
class DailyCheckE2e : public UpdateE2e {
 protected:
  // 0.1.5 is the built version, so the release is not newer and the check installs nothing.
  DailyCheckE2e() : UpdateE2e("0.1.5") {}
};

TEST_F(DailyCheckE2e, TheFirstTokenStartsOneCheckAndSchedulesTheNext) {
  ASSERT_TRUE(computer.pair());
  // `before` and `after` bracket the token in whole seconds since the epoch, bounding when the
  // check could have scheduled the next one.
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto token = computer.token();
  ASSERT_TRUE(e2e::exited_with(token, 0));
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The check runs detached after the token returns; up to 300 times 100 ms are waited for its
  // request.
  for (int i = 0; i < 300 && computer.count("/kiv/latest/VERSION") == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(computer.count("/kiv/latest/VERSION"), 1);

  const std::string state = read_bytes(computer.dir() / "config" / "update.json");
  ASSERT_TRUE(state.starts_with("{\"next_check\":")) << state;
  // 14 is the length of {"next_check":, so the number starts right after it.
  const long long next = std::stoll(state.substr(14));
  // The next check is one day on with up to 21599 s added: a token at second 1000 allows 87400 to
  // 108999.
  EXPECT_GE(next, before + 86400);
  EXPECT_LE(next, after + 86400 + 21599);
  EXPECT_EQ(state, "{\"next_check\":" + std::to_string(next) + ",\"settings_version\":\"0.1.5\"}");

  // A second token half a second later must neither ask the sim again nor rewrite the schedule.
  ASSERT_TRUE(e2e::exited_with(computer.token(), 0));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(computer.count("/kiv/latest/VERSION"), 1) << "a second check before its time";
  EXPECT_EQ(read_bytes(computer.dir() / "config" / "update.json"), state);
}

// The value after {"kiv":" (8 characters) up to the next quote; "" when the health answer has no
// such field.
std::string fingerprint_of(std::uint16_t port, const std::string& key) {
  const std::string body = e2e::http_call(port, {"GET", "/kiv/health", {"authorization: Bearer " + key}, "", {}}).body;
  const auto at = body.find("{\"kiv\":\"");
  if (at == std::string::npos) return "";
  return body.substr(at + 8, body.find('"', at + 8) - at - 8);
}

TEST_F(UpdateE2e, ARunningProxyHandsOverAfterItsStreamedRequest) {
  ASSERT_TRUE(computer.pair());
  computer.options().env["KIV_AUTO_UPDATE"] = "0";
  computer.options().env["KIV_TEST_UPDATE_CHECK_MS"] = "200";
  computer.options().env["KIV_TEST_UPDATE_DRAIN_MS"] = "100";
  auto token = copy({"token"});
  ASSERT_TRUE(e2e::exited_with(token, 0));
  const std::string key = token.out.substr(0, token.out.size() - 1);
  const int old_proxy = e2e::listener_pid(computer.port());
  ASSERT_NE(old_proxy, 0);
  const std::string old_fingerprint = fingerprint_of(computer.port(), key);
  // A fingerprint is 64 characters; an empty one would mean the health answer lacked it.
  ASSERT_EQ(old_fingerprint.size(), 64u);

  // A streamed answer of about three seconds; the update lands during it.
  computer.sim("POST", "/sim/switch", R"({"path":"/v1/messages","events":10,"interval_ms":300})");
  // Set once the streamed body holds a blank line, the end of a first event, so the update starts
  // while the stream is under way.
  std::atomic<bool> first_event{false};
  e2e::HttpAnswer answer;
  std::thread stream([&] {
    answer = e2e::http_call(computer.port(), {"POST",
                                              "/v1/messages",
                                              {"x-api-key: " + key},
                                              R"({"model":"m","max_tokens":5,"stream":true})",
                                              [&](const std::string& body) {
                                                if (body.find("\n\n") != std::string::npos) first_event = true;
                                                return true;
                                              }});
  });
  for (int i = 0; i < 1500 && !first_event; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(first_event);
  auto update = copy({"update"});
  EXPECT_TRUE(e2e::exited_with(update, 0));

  // The old proxy keeps the port until the stream is done.
  std::optional<std::chrono::steady_clock::time_point> handed_over;
  // Polls every 10 ms, up to 30 s, and records when another process, or none, holds the port.
  for (int i = 0; i < 3000 && !handed_over; ++i) {
    if (e2e::listener_pid(computer.port()) != old_proxy) handed_over = std::chrono::steady_clock::now();
    if (!handed_over) std::this_thread::sleep_for(10ms);
  }
  stream.join();
  ASSERT_TRUE(handed_over);
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.complete);
  ASSERT_FALSE(answer.event_times.empty());
  // The hand-over came no earlier than the stream's last event: the old proxy kept the port until
  // its request was done.
  EXPECT_GE(*handed_over, answer.event_times.back());

  // The new executable's proxy answers on the port with the new fingerprint,
  // the one the new executable itself expects.
  int new_proxy = 0;
  // Between the old proxy's end and the new one's start the port may have no listener, so this
  // waits up to 30 s for one.
  for (int i = 0; i < 600 && new_proxy == 0; ++i) {
    new_proxy = e2e::listener_pid(computer.port());
    if (new_proxy == 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(new_proxy, 0);
  EXPECT_NE(new_proxy, old_proxy);
  const std::string new_fingerprint = fingerprint_of(computer.port(), key);
  EXPECT_EQ(new_fingerprint.size(), 64u);
  EXPECT_NE(new_fingerprint, old_fingerprint);
  auto again = copy({"token"});
  EXPECT_TRUE(e2e::exited_with(again, 0));
  // The token kept the new proxy rather than starting another, so the new executable accepts its
  // fingerprint as current.
  EXPECT_EQ(e2e::listener_pid(computer.port()), new_proxy) << "the new proxy wasn't current";
  // Stopped with the same key, which the new proxy kept, so it doesn't outlive the test.
  e2e::http_call(computer.port(), {"POST", "/kiv/stop", {"authorization: Bearer " + key}, "", {}});
}

}  // namespace
