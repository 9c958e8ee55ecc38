#include "app/unpair.h"

#include <gtest/gtest.h>

#include <fstream>

#include "config/config.h"
#include "keystore/keystore.h"
#include "proto/json.h"
#include "relay/relay_fixture.h"
#include "testing/http_server.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"
#include "text.h"

namespace {

// Final line printed once cleanup finishes; the tests append it after any earlier lines.
const std::string kDeleted = "Deleted the device key, the cached credential and the config from this machine.\n";
// First line whenever only part of a pairing is found, so no relay removal is tried.
const std::string kIncomplete = "The pairing was incomplete; removing what's left of it.\n";

// A relay whose answer to the removal the test chooses.
struct RemovalRelay {
  // Atomic because the server's handler reads it on another thread while the test sets it.
  std::atomic<int> status{204};
  std::string body;
  // Only the removal request gets the chosen status and body; any other request gets a 404.
  kivtest::HttpServer server{[this](const kivtest::HttpRequest& r) {
    return kivtest::Script::closing(r.head.starts_with("DELETE /v1/devices/self ")
                                        ? kivtest::closing_answer(status, body)
                                        : kivtest::closing_answer(404, ""));
  }};
  // Counts every request the server received, not only removals; the tests that expect 0 rely on
  // no request being made at all.
  std::size_t removals() const { return server.requests().size(); }
};

// The shared env belongs to a full pairing; tests that need another starting state build their own
// PairedComputer against the same relay.
struct UnpairTest : ::testing::Test {
  RemovalRelay relay;
  PairedComputer computer{relay.server.url()};
  AppEnv& env = computer.env;

  UnpairTest() {
    // Fixes the proxy port that the proxy stop uses.
    env.env_snapshot["KIV_PROXY_PORT"] = "9";
    // Captures the login-service commands instead of running them.
    env.command_recorder = std::make_shared<CommandRecorder>();
    computer.store(kDayCredentialSecret, "kiv1.day");
    computer.store(kNextDayCredentialSecret, "kiv1.next");
    computer.store(kLocalProxyKeySecret, "kiv-local-x");
    // Creates the other three files so cleanup has every one of the four files to remove.
    for (const char* name : {"token.lock", "test-ca.pem", "web-app-opened"}) std::ofstream(env.config_dir / name);
  }

  // run_unpair's output, or "kiv: {error}" when it failed.
  std::string run() {
    testing::internal::CaptureStdout();
    auto done = run_unpair(env);
    std::string out = testing::internal::GetCapturedStdout();
    // On failure run_unpair prints none of its lines, so the output is only the "kiv:" error line.
    return done ? out : "kiv: " + done.error().text() + "\n" + out;
  }

  void expect_everything_removed() {
    // The four secrets that cleanup deletes, one expectation per name.
    for (auto name : {kDeviceKeySecret, kDayCredentialSecret, kNextDayCredentialSecret, kLocalProxyKeySecret}) {
      EXPECT_EQ(computer.stored(name), std::nullopt) << name;
    }
    for (const char* name : {"config.json", "token.lock", "test-ca.pem", "web-app-opened"}) {
      EXPECT_FALSE(std::filesystem::exists(env.config_dir / name)) << name;
    }
  }
};

}  // namespace

TEST_F(UnpairTest, RelayAnswerChoosesTheFirstLine) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string first;
  };
  // A 404 and a 401 of type unknown_device both mean the relay no longer knows the device. Any
  // other error is reported with its message's final period dropped ("down." becomes "down"), and
  // cleanup continues.
  const Case cases[] = {
      {"removed", 204, "", "Removed this device from your account."},
      {"already gone", 404, "", "The relay had already removed this device."},
      {"unknown device", 401, "{\"error\":{\"type\":\"unknown_device\",\"message\":\"no\"}}",
       "The relay had already removed this device."},
      {"refused", 500, "{\"error\":{\"type\":\"oops\",\"message\":\"down.\"}}",
       "Couldn't remove the device on the relay (the relay refused the request (500): down). Remove it under "
       "Devices in the web app."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pairing per case, since each run deletes everything it finds.
    PairedComputer fresh(relay.server.url());
    fresh.env.env_snapshot["KIV_PROXY_PORT"] = "9";
    relay.status = c.status;
    relay.body = c.body;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(run_unpair(fresh.env).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.first + "\n" + kDeleted);
    EXPECT_EQ(fresh.stored(kDeviceKeySecret), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(fresh.env.config_dir / "config.json"));
  }
}

// A failed connection is reported in the first line, yet every secret and file is still removed.
TEST_F(UnpairTest, RelayUnreachableStillCleansUp) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(kivtest::free_port());
  computer.write_config(closed);
  const std::string out = run();
  EXPECT_TRUE(
      out.starts_with("Couldn't remove the device on the relay (relay unreachable: couldn't connect to " + closed))
      << out;
  EXPECT_TRUE(
      out.ends_with(". Check your connection and try again). Remove it under Devices in the web app.\n" + kDeleted))
      << out;
  expect_everything_removed();
}

TEST_F(UnpairTest, HalfAPairingIsClearedWithoutTheRelay) {
  struct Case {
    const char* name;
    bool config;
    bool key;
    std::string key_text;
  };
  // A device key that fails to load counts as absent, so config plus a corrupt key is half a
  // pairing like the other two cases.
  const Case cases[] = {
      {"config without key", true, false, ""},
      {"config with a corrupt key", true, true, "not-a-key"},
      {"key without config", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairedComputer half(relay.server.url(), c.config, c.key);
    half.env.env_snapshot["KIV_PROXY_PORT"] = "9";
    if (!c.key_text.empty()) half.store(kDeviceKeySecret, c.key_text);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(run_unpair(half.env).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kIncomplete + kDeleted);
    EXPECT_EQ(half.stored(kDeviceKeySecret), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(half.env.config_dir / "config.json"));
  }
  // None of the half-pairings sends anything to the relay.
  EXPECT_EQ(relay.removals(), 0u);
}

// With a device key beside it, the device is still on the account and this
// computer can't remove it any more: the output says where the user can.
TEST_F(UnpairTest, ConfigThatDoesNotParseIsClearedSoPairingWorksAgain) {
  const std::string web_app =
      "Couldn't ask the relay to remove this device (config.json isn't valid). Remove it under Devices in the web "
      "app.\n";
  // Four contents that don't parse are tried with a device key, and one without; only the runs
  // with a key print the web-app line.
  const std::pair<const char*, bool> cases[] = {
      {"{bad", true}, {"", true}, {"{\"relay_url\":1}", true}, {"\xff\xfe", true}, {"{bad", false}};
  for (const auto& [content, with_key] : cases) {
    SCOPED_TRACE(testing::PrintToString(content) + (with_key ? " with a device key" : " without a device key"));
    PairedComputer broken(relay.server.url(), true, with_key);
    broken.env.env_snapshot["KIV_PROXY_PORT"] = "9";
    std::ofstream(broken.env.config_dir / "config.json") << content;
    testing::internal::CaptureStdout();
    auto done = run_unpair(broken.env);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kIncomplete + (with_key ? web_app : "") + kDeleted);
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_FALSE(std::filesystem::exists(broken.env.config_dir / "config.json"));
    EXPECT_EQ(broken.stored(kDeviceKeySecret), std::nullopt);
    // After cleanup load_config finds no pairing, so pairing can start again.
    auto config = load_config(broken.env.config_dir);
    ASSERT_TRUE(config.has_value());
    EXPECT_FALSE(config->has_value());
  }
  EXPECT_EQ(relay.removals(), 0u);
}

TEST_F(UnpairTest, NothingThereRemovesNothing) {
  PairedComputer empty(relay.server.url(), false, false);
  empty.env.env_snapshot["KIV_PROXY_PORT"] = "9";
  // The local proxy key and token.lock alone don't count as a pairing, so both are left in place.
  empty.store(kLocalProxyKeySecret, "kiv-local-x");
  std::ofstream(empty.env.config_dir / "token.lock");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(run_unpair(empty.env).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Not paired; nothing to remove.\n");
  EXPECT_EQ(empty.stored(kLocalProxyKeySecret), "kiv-local-x");
  EXPECT_TRUE(std::filesystem::exists(empty.env.config_dir / "token.lock"));
  // A second unpair after a full one says the same.
  testing::internal::CaptureStdout();
  // A full unpair on the fixture's pairing, with its output discarded, before the second run is
  // checked.
  ASSERT_TRUE(run_unpair(env).has_value());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(run(), "Not paired; nothing to remove.\n");
}

// A day credential with no config or key still triggers cleanup, but prints only the final line.
TEST_F(UnpairTest, AStoredCredentialAloneIsClearedWithoutAFirstLine) {
  PairedComputer leftover(relay.server.url(), false, false);
  leftover.env.env_snapshot["KIV_PROXY_PORT"] = "9";
  leftover.store(kDayCredentialSecret, "kiv1.day");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(run_unpair(leftover.env).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kDeleted);
  EXPECT_EQ(leftover.stored(kDayCredentialSecret), std::nullopt);
  EXPECT_EQ(relay.removals(), 0u);
}

TEST_F(UnpairTest, MissingFilesDoNotMatterAndATestModeConfigGoesToo) {
  // Removing a file that is already gone is not an error.
  for (const char* name : {"token.lock", "web-app-opened"}) std::filesystem::remove(env.config_dir / name);
  // A config with a test section naming test-ca.pem is still a complete pairing, so the relay
  // removal happens and the file goes with the rest.
  std::ofstream(env.config_dir / "config.json")
      << "{\"relay_url\":\"" << relay.server.url()
      << "\",\"api_url\":\"https://api.example.test\",\"device_id\":\"dev-1\",\"account_id\":\"acc-1\","
         "\"test\":{\"ca\":"
      << proto::json::json_string_literal(path_text(env.config_dir / "test-ca.pem")) << ",\"api_pins\":[]}}";
  EXPECT_EQ(run(), "Removed this device from your account.\n" + kDeleted);
  expect_everything_removed();
}

TEST_F(UnpairTest, AFileThatCannotBeRemovedFailsWithoutPrintingTheLines) {
  // A folder with something in it where test-ca.pem should be.
  std::filesystem::remove(env.config_dir / "test-ca.pem");
  // A folder with content at the file's place makes its removal fail, which fails the command.
  std::filesystem::create_directories(env.config_dir / "test-ca.pem" / "inside");
  EXPECT_EQ(run(), "kiv: couldn't remove " + path_text(env.config_dir / "test-ca.pem") + ": " +
                       kivtest::folder_not_empty_error().message() + "\n");
  // What came before the failure stays done.
  EXPECT_EQ(relay.removals(), 1u);
  EXPECT_EQ(computer.stored(kDeviceKeySecret), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(env.config_dir / "token.lock"));
}

TEST_F(UnpairTest, AnInstalledLoginServiceIsRemovedBetweenTheRelayAndTheFinalLine) {
  env.os_kind = OsKind::Linux;
  const auto unit = env.home_dir / ".config" / "systemd" / "user" / "kiv-proxy.service";
  std::filesystem::create_directories(unit.parent_path());
  std::ofstream(unit) << "[Unit]\n";
  // The service's own lines sit between the relay line and the final line.
  EXPECT_EQ(run(), "Removed this device from your account.\nRemoved the login service (" + path_text(unit) + ").\n" +
                       kDeleted);
  EXPECT_FALSE(std::filesystem::exists(unit));
  // Exactly these two commands are recorded, in this order, for uninstalling the systemd user
  // unit.
  EXPECT_EQ(env.command_recorder->lines(), (std::vector<std::string>{"systemctl --user disable --now kiv-proxy.service",
                                                                     "systemctl --user daemon-reload"}));
}

// Windows has no login service: a unit file left in the Linux place is not
// looked at, nothing is run, and the output is the relay line and the final line.
TEST_F(UnpairTest, WithoutALoginServiceTheOutputIsTheRelayLineAndTheFinalLine) {
  // On this OS kind no service is looked for, so the unit file stays and no command is recorded.
  env.os_kind = OsKind::OtherOs;
  const auto unit = env.home_dir / ".config" / "systemd" / "user" / "kiv-proxy.service";
  std::filesystem::create_directories(unit.parent_path());
  std::ofstream(unit) << "[Unit]\n";
  EXPECT_EQ(run(), "Removed this device from your account.\n" + kDeleted);
  EXPECT_TRUE(std::filesystem::exists(unit));
  EXPECT_TRUE(env.command_recorder->lines().empty());
  expect_everything_removed();
}
