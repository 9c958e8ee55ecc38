/*
 * Runs the login service's install, uninstall, status, restart and wait against the ServiceTest
 * fixture, which gives each test a paired computer, a context and a command recorder. While the
 * recorder is set, each systemctl or launchctl command is only recorded, so the tests check the
 * command list and the files written, not any real service. A test that clears the recorder makes
 * the commands run for real, and print_service_status is read back by capturing stdout.
 */
#include "service/service.h"

#include <gtest/gtest.h>

#include "keystore/keystore.h"
#include "platform/os.h"
#include "service/service_files.h"
#include "service/service_test_support.h"
#include "text.h"

// The fixture's context is Linux, so the unit goes under ~/.config/systemd/user and the three
// systemctl steps run in this order.
TEST_F(ServiceTest, InstallOnLinuxWritesTheUnitAndLoadsItThroughSystemctl) {
  env.env_snapshot["KIV_CONFIG_DIR"] = path_text(env.config_dir);
  auto lines = service_install(env);
  ASSERT_TRUE(lines.has_value()) << lines.error().text();
  EXPECT_EQ(*lines, (std::vector<std::string>{"Wrote " + path_text(unit()),
                                              "The proxy will run at " + url() + ", and start when you log in."}));
  EXPECT_EQ(recorder->lines(),
            (std::vector<std::string>{"systemctl --user daemon-reload", "systemctl --user enable kiv-proxy.service",
                                      "systemctl --user restart kiv-proxy.service"}));
  EXPECT_EQ(read_whole_file(unit()), systemd_unit_text(env));
  // The local key the service's proxy will need is there.
  EXPECT_TRUE(computer.stored(kLocalProxyKeySecret).has_value());
  // Safe to run again: the file is rewritten whole.
  std::ofstream(unit()) << "something longer than the unit text would be, and then some more, and more";
  ASSERT_TRUE(service_install(env).has_value());
  EXPECT_EQ(read_whole_file(unit()), systemd_unit_text(env));
}

TEST_F(ServiceTest, InstallRefusesBeforeWritingAnything) {
  struct Case {
    const char* name;
    OsKind os;
    bool paired;
    std::string api_url;
    ErrorKind kind;
    std::string text;
  };
  // Each case fails on a different check: no login service for the system, an unpaired computer,
  // or a model API address with an unusable scheme. The last case's message is not compared.
  const Case cases[] = {
      {"no login service here", OsKind::OtherOs, true, "", ErrorKind::Misconfigured, std::string(kServiceNotAvailable)},
      {"not paired", OsKind::Linux, false, "", ErrorKind::NotPaired, AppError::not_paired().text()},
      {"unusable model API address", OsKind::Linux, true, "ftp://api.example.test", ErrorKind::Misconfigured, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairedComputer fresh(relay.url(), c.paired);
    fresh.env.os_kind = c.os;
    fresh.env.command_recorder = recorder;
    if (!c.api_url.empty()) {
      // The unusable api_url is put in the config file, so the install must reach reading the
      // config before it refuses.
      std::ofstream(fresh.env.config_dir / "config.json")
          << "{\"relay_url\":\"" << relay.url() << "\",\"api_url\":\"" << c.api_url
          << "\",\"device_id\":\"d\",\"account_id\":\"a\"}";
    }
    auto lines = service_install(fresh.env);
    ASSERT_FALSE(lines.has_value());
    EXPECT_EQ(lines.error().kind, c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(lines.error().text(), c.text);
    }
    // Nothing is created under ~/.config/systemd, not even the folder, so the checks come before
    // any write.
    EXPECT_FALSE(std::filesystem::exists(fresh.env.home_dir / ".config" / "systemd"));
  }
  EXPECT_EQ(kServiceNotAvailable.size(), 164u);
  // The recorder is shared by all three cases and still holds no lines, so no command ran before a
  // refusal.
  EXPECT_TRUE(recorder->lines().empty());
}

TEST_F(ServiceTest, UninstallUnloadsThenRemoves) {
  auto none = service_uninstall(env);
  ASSERT_TRUE(none.has_value());
  // When there is no file, the uninstall runs no command and reports success with a note.
  EXPECT_EQ(*none, std::vector<std::string>{"The login service isn't installed."});
  EXPECT_TRUE(recorder->lines().empty());

  write_unit();
  auto removed = service_uninstall(env);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, std::vector<std::string>{"Removed the login service (" + path_text(unit()) + ")."});
  EXPECT_FALSE(std::filesystem::exists(unit()));
  // The service is stopped and disabled before its file is removed, and daemon-reload comes after
  // the removal.
  EXPECT_EQ(recorder->lines(), (std::vector<std::string>{"systemctl --user disable --now kiv-proxy.service",
                                                         "systemctl --user daemon-reload"}));

  env.os_kind = OsKind::MacOs;
  std::filesystem::create_directories(plist().parent_path());
  std::ofstream(plist()) << "<plist/>";
  ASSERT_TRUE(service_uninstall(env).has_value());
  EXPECT_EQ(recorder->lines().back(), "launchctl bootout " + launchd_service_target());
  EXPECT_FALSE(std::filesystem::exists(plist()));

  env.os_kind = OsKind::OtherOs;
  auto other = service_uninstall(env);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text(), kServiceNotAvailable);
}

TEST_F(ServiceTest, UninstallThatCannotRemoveTheFileFails) {
  // A folder with something in it where the unit should be.
  std::filesystem::create_directories(unit() / "inside");
  auto removed = service_uninstall(env);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().text(),
            "couldn't remove " + path_text(unit()) + ": " + kivtest::folder_not_empty_error().message());
  // Disable has already run, but daemon-reload has not, so the uninstall stops at the failed
  // removal.
  EXPECT_EQ(recorder->lines(), std::vector<std::string>{"systemctl --user disable --now kiv-proxy.service"});
}

TEST_F(ServiceTest, StatusTextFollowsTheFileAndTheCheckCommand) {
  // With no file, the status is decided without running any command.
  EXPECT_EQ(service_status_text(env), "not installed");
  EXPECT_TRUE(recorder->lines().empty());
  write_unit();
  EXPECT_EQ(service_status_text(env), "installed, starts at login (" + path_text(unit()) + ")");
  // With a file present, the status runs is-enabled --quiet; an exit code of 0 from the recorder
  // counts as enabled.
  EXPECT_EQ(recorder->lines(), std::vector<std::string>{"systemctl --user is-enabled --quiet kiv-proxy.service"});

  env.os_kind = OsKind::MacOs;
  EXPECT_EQ(service_status_text(env), "not installed");
  std::filesystem::create_directories(plist().parent_path());
  std::ofstream(plist()) << "<plist/>";
  EXPECT_EQ(service_status_text(env), "installed, starts at login (" + path_text(plist()) + ")");
  EXPECT_EQ(recorder->lines().back(), "launchctl print " + launchd_service_target());

  env.os_kind = OsKind::OtherOs;
  EXPECT_EQ(service_status_text(env), "not available on this OS");
  // service_installed is false on other systems, even though the context's home may hold a file.
  EXPECT_FALSE(service_installed(env));
}

TEST_F(ServiceTest, ServiceStatusPrintsTwoAlignedLines) {
  FakeProxy proxy;
  use_port(proxy);
  struct Case {
    const char* name;
    std::optional<std::string> key;
    bool up;
    std::string proxy_line;
  };
  const Case cases[] = {
      {"another build's proxy still counts", std::string("kiv-local-k"), true, "running at "},
      {"nothing answering", std::string("kiv-local-k"), false, "not running at "},
      {"no stored key", std::nullopt, true, "not running at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is deleted at the start of every case, so a key stored by an earlier case cannot
    // carry over.
    ASSERT_TRUE(keystore_delete(env.keystore, kLocalProxyKeySecret).has_value());
    if (c.key) computer.store(kLocalProxyKeySecret, *c.key);
    proxy.up = c.up;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(print_service_status(env).has_value());
    // Both labels are padded to twelve characters, so the values start in the same column:
    // "Service:" gets four spaces and "Proxy:" gets six.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Service:    not installed\nProxy:      " + c.proxy_line + url() + "\n");
  }
  env.os_kind = OsKind::OtherOs;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(print_service_status(env).has_value());
  EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("Service:    not available on this OS\nProxy:      "));
}

TEST_F(ServiceTest, WaitForProxyNeedsARealRunAndTheStoredKey) {
  FakeProxy proxy;
  use_port(proxy);
  computer.store(kLocalProxyKeySecret, "kiv-local-k");
  // While the recorder is set, the wait returns false without probing the proxy.
  EXPECT_FALSE(wait_for_proxy(env));  // a recorder means nothing was started
  env.command_recorder = nullptr;
  EXPECT_TRUE(wait_for_proxy(env));
  const std::size_t probes = proxy.requests();
  ASSERT_TRUE(keystore_delete(env.keystore, kLocalProxyKeySecret).has_value());
  // Without the stored key, the wait gives up without a single probe, as the unchanged request
  // count shows.
  EXPECT_FALSE(wait_for_proxy(env));
  EXPECT_EQ(proxy.requests(), probes) << "probed without a key";
}

TEST_F(ServiceTest, RestartGoesThroughTheInstalledService) {
  FakeProxy proxy;
  proxy.fingerprint = "expected";
  use_port(proxy);
  const Secret key("kiv-local-k");
  // With no unit file, the restart reports false and runs no command, so there is no service to go
  // through.
  EXPECT_FALSE(restart_via_login_service(env, key, "expected"));
  EXPECT_TRUE(recorder->lines().empty());

  write_unit();
  EXPECT_TRUE(restart_via_login_service(env, key, "expected"));
  EXPECT_EQ(recorder->lines(), std::vector<std::string>{"systemctl --user restart kiv-proxy.service"});

  env.os_kind = OsKind::MacOs;
  std::filesystem::create_directories(plist().parent_path());
  std::ofstream(plist()) << "<plist/>";
  EXPECT_TRUE(restart_via_login_service(env, key, "expected"));
  // On macOS, the restart is a kickstart with -k, which kills a running instance before starting
  // it again.
  EXPECT_EQ(recorder->lines().back(), "launchctl kickstart -k " + launchd_service_target());
}

TEST(PrintLines, EachLineAndALineFeed) {
  testing::internal::CaptureStdout();
  print_lines({"one", "", "three"});
  // An empty string still gets its own line feed, so it shows up as a blank line.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "one\n\nthree\n");
}
