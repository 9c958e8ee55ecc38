/*
 * Tests the exact text written for State, the tolerant parsing of many inputs, and the load and
 * save round trip with its error message. They also check when the detached update starts, that
 * nothing starts when the state can't be saved, the once-per-version settings refresh, and the
 * per-harness report of the manual refresh. The fixture builds on SetupTest: it points the config
 * folder and a file keystore at the test root and fixes the clock. It also copies in a program
 * that writes its arguments to "<exe>.started", which started() polls for.
 */
#include "update/auto_update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "keystore/keystore.h"
#include "platform/os.h"
#include "platform/paths.h"
#include "proto/credential.h"
#include "setup/hermes.h"
#include "setup/opencode.h"
#include "setup/reapply.h"
#include "setup/setup_fixture.h"
#include "text.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

TEST(UpdateState, WrittenCompactInFieldOrder) {
  EXPECT_EQ(update_state_text({}), "{\"next_check\":0}");
  // A negative next_check is written as is; the writer doesn't clamp it.
  EXPECT_EQ(update_state_text({-5, "0.1.5"}), "{\"next_check\":-5,\"settings_version\":\"0.1.5\"}");
  // The quote and the newline in the version come out escaped as \" and \n.
  EXPECT_EQ(update_state_text({7, "a\"b\n"}), "{\"next_check\":7,\"settings_version\":\"a\\\"b\\n\"}");
}

TEST(UpdateState, ReadTolerantly) {
  struct Case {
    const char* text;
    std::optional<State> state;
  };
  // Accepted: any key order, null for the version, unknown keys with nested values, the array
  // form, and INT64_MIN with blanks around it. Refused: a quoted number, trailing text, a
  // duplicated key, 2^63 (one past the int64 maximum), a fraction, a numeric version and empty
  // text.
  const Case cases[] = {
      {R"({"next_check":5,"settings_version":"0.1.4"})", State{5, "0.1.4"}},
      {R"({"settings_version":"0.1.4","next_check":5})", State{5, "0.1.4"}},
      {R"({"settings_version":null})", State{}},
      {R"({})", State{}},
      {R"({"other":[1,{"x":2}],"next_check":7})", State{7, std::nullopt}},
      {R"([7,"0.1.5"])", State{7, "0.1.5"}},
      {" {\"next_check\":-9223372036854775808} \n", State{INT64_MIN, std::nullopt}},
      {R"({"next_check":"5"})", std::nullopt},
      {R"({"next_check":5} x)", std::nullopt},
      {R"({"next_check":5,"next_check":6})", std::nullopt},
      {R"({"next_check":9223372036854775808})", std::nullopt},
      {R"({"next_check":1.5})", std::nullopt},
      {R"({"settings_version":5})", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_update_state(c.text), c.state);
  }
}

class AutoUpdateTest : public SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    env_.config_dir = root_ / "config";
    env_.keystore = Keystore::file(root_ / "secrets.json");
    env_.fixed_now = kNow;
    // A stand-in for the program: records the arguments it was started with.
    env_.exe_path = root_ / path_from_utf8("kiv" + std::string(kExecutableSuffix));
    fs::copy_file(KIV_UPDATE_STAND_IN, env_.exe_path);
  }
  fs::path state_file() const { return env_.config_dir / "update.json"; }
  // What the stand-in was started with, once its whole line is written (it
  // starts detached; up to 30 s, for a loaded machine).
  std::optional<std::string> started() const {
    const fs::path marker = path_from_utf8(path_text(env_.exe_path) + ".started");
    // 1500 polls 20 ms apart give the 30 seconds.
    for (int i = 0; i < 1500; ++i) {
      const auto line = read_file(marker);
      // Waiting for the trailing newline keeps a half-written line from being taken as the result.
      if (line && line->ends_with('\n')) return line;
      std::this_thread::sleep_for(20ms);
    }
    // After the timeout, whatever is there is returned, which is none when the program never
    // started.
    return read_file(marker);
  }
  void store_credential(CredentialPlan plan) {
    Credential c;
    c.plan = plan;
    c.day = 1;
    c.signature.assign(256, 1);
    ASSERT_TRUE(keystore_set(env_.keystore, kDayCredentialSecret, encode_credential_token(c)).has_value());
  }

  // A fixed clock, so due times and the new next_check window can be checked exactly.
  static constexpr std::uint64_t kNow = 1700000000;
};

TEST_F(AutoUpdateTest, LoadAndSave) {
  // A config folder that doesn't exist yet reads as the default State.
  EXPECT_EQ(load_update_state(env_.config_dir), State{});
  ASSERT_TRUE(save_update_state(env_.config_dir, {42, "0.1.5"}).has_value());
  EXPECT_EQ(read_file(state_file()), "{\"next_check\":42,\"settings_version\":\"0.1.5\"}");
  EXPECT_EQ(load_update_state(env_.config_dir), (State{42, "0.1.5"}));
  // Only update.json is left, so the temporary file of the atomic replace doesn't linger.
  EXPECT_EQ(names_in(env_.config_dir), std::vector<std::string>{"update.json"});
  // A quoted next_check makes the whole file unreadable, so its settings_version is dropped as
  // well.
  write_file(state_file(), "{\"next_check\":\"42\"}");
  EXPECT_EQ(load_update_state(env_.config_dir), State{});

  // A regular file in the path makes creating the directories fail, and the message names the
  // folder that couldn't be created.
  write_file(root_ / "file", "");
  auto refused = save_update_state(root_ / "file" / "kiv", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Failed);
  EXPECT_TRUE(refused.error().message.starts_with("couldn't create " + path_text(root_ / "file" / "kiv") + ": "));
}

TEST_F(AutoUpdateTest, TheCheckStartsOnlyWhenDue) {
  struct Case {
    const char* name;
    std::optional<std::string> state;        // update.json before
    std::optional<std::string> auto_update;  // KIV_AUTO_UPDATE
    bool starts;
  };
  const std::string now = std::to_string(kNow);
  const Case cases[] = {
      {"a new installation", std::nullopt, std::nullopt, true},
      {"due right now", "{\"next_check\":" + now + "}", std::nullopt, true},
      {"due one second later", "{\"next_check\":" + std::to_string(kNow + 1) + "}", std::nullopt, false},
      {"an unreadable state", "{\"next_check\":" + now + "} junk", std::nullopt, true},
      {"switched off", std::nullopt, " 0 ", false},
      {"two zeros don't switch it off", std::nullopt, "00", true},
      {"nor does false", std::nullopt, "false", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no config folder and no marker, so an earlier case can't leak into it.
    fs::remove_all(env_.config_dir);
    fs::remove(path_from_utf8(path_text(env_.exe_path) + ".started"));
    if (c.state) write_file(state_file(), *c.state);
    env_.env_snapshot.clear();
    if (c.auto_update) env_.env_snapshot["KIV_AUTO_UPDATE"] = *c.auto_update;
    maybe_start_auto_update(env_);
    if (!c.starts) {
      // When nothing should start, update.json must stay exactly as it was, including staying
      // absent.
      EXPECT_EQ(read_file(state_file()), c.state) << "update.json was touched";
      // A short wait gives a wrongly spawned process time to write its marker before its absence
      // is checked.
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(fs::exists(path_from_utf8(path_text(env_.exe_path) + ".started")));
      continue;
    }
    EXPECT_EQ(started(), "update --auto\n");
    const State state = load_update_state(env_.config_dir);
    // The new schedule lies 24 to 30 hours after kNow: 86400 plus a remainder of at most 21599.
    EXPECT_GE(state.next_check, static_cast<std::int64_t>(kNow + 86400));
    EXPECT_LE(state.next_check, static_cast<std::int64_t>(kNow + 86400 + 21599));
  }
}

TEST_F(AutoUpdateTest, NothingStartsWhenTheStateCantBeSaved) {
  write_file(root_ / "file", "");
  // The config folder sits under a regular file, so save_update_state fails.
  env_.config_dir = root_ / "file" / "kiv";
  maybe_start_auto_update(env_);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(path_from_utf8(path_text(env_.exe_path) + ".started")));
}

TEST_F(AutoUpdateTest, SettingsAreSetUpAgainOncePerVersion) {
  apply(Harness::Omp, CredentialPlan::Chat);
  // An older recorded version makes the refresh due.
  ASSERT_TRUE(save_update_state(env_.config_dir, {42, "0.1.4"}).has_value());
  const auto before = read_file(omp_extension_path(env_));

  // No credential yet: nothing is re-applied and nothing is recorded.
  refresh_harness_settings_if_needed(env_);
  EXPECT_EQ(read_file(omp_extension_path(env_)), before);
  EXPECT_EQ(load_update_state(env_.config_dir), (State{42, "0.1.4"}));

  store_credential(CredentialPlan::Agent);
  refresh_harness_settings_if_needed(env_);
  const auto after = read_file(omp_extension_path(env_));
  // Reapplying with the stored Agent credential rewrites the OMP settings, and the expected text
  // records the running version.
  EXPECT_NE(after, before) << "the Agent plan's window should have been written";
  EXPECT_EQ(read_file(state_file()), "{\"next_check\":42,\"settings_version\":\"0.1.5\"}");

  // Recorded: a later run leaves the harness alone, even when it changed since.
  apply(Harness::Omp, CredentialPlan::Chat);
  refresh_harness_settings_if_needed(env_);
  EXPECT_EQ(read_file(omp_extension_path(env_)), before);
}

TEST_F(AutoUpdateTest, TheRefreshReportsEachHarness) {
  apply(Harness::Omp, CredentialPlan::Chat);
  apply(Harness::Hermes, CredentialPlan::Chat);
  // This overwritten Hermes config makes its reapply fail, which gives the stderr line checked
  // below.
  write_file(hermes_config_path(env_), "providers: {x: 1}\n# velmora\n");
  store_credential(CredentialPlan::Agent);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  refresh_settings(env_);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "Updated OMP's settings for this version of kiv.\n");
  // The expected error text comes from running the same reapply again, and Hermes is the last
  // result.
  const std::string hermes_error = reapply_all_setups(env_, CredentialPlan::Agent).back().outcome.error().text();
  EXPECT_EQ(err, "kiv: couldn't update Hermes's settings: " + hermes_error + "\n");
  EXPECT_FALSE(fs::exists(state_file())) << "the refresh leaves update.json alone";

  // Nothing changed since: nothing is printed for OMP.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  refresh_settings(env_);
  // A second run finds OMP already up to date, so it prints nothing, while Hermes fails with the
  // same message.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), err);
}

}  // namespace
