#include "service/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "keystore/keystore.h"
#include "relay/relay_fixture.h"
#include "service/service_files.h"
#include "service/service_test_support.h"
#include "testing/http_server.h"

namespace {

// A stand-in for a running proxy: answers /kiv/health with `fingerprint`
// while `up` holds, and with a plain-text page otherwise.
struct FakeProxy {
  std::atomic<bool> up{true};
  std::string fingerprint = "fp-of-some-build";
  std::function<bool()> up_when;  // when set, decides `up` for each request
  kivtest::HttpServer server{[this](const kivtest::HttpRequest& r) {
    const bool answering = up_when ? up_when() : up.load();
    if (answering && r.head.starts_with("GET /kiv/health ")) {
      return kivtest::Script::closing(kivtest::closing_answer(200, "{\"kiv\":\"" + fingerprint + "\"}"));
    }
    return kivtest::Script::closing(kivtest::closing_answer(404, "nothing here"));
  }};
  std::size_t requests() const { return server.requests().size(); }
};

struct ServiceTest : ::testing::Test {
  kivtest::HttpServer relay{
      [](const kivtest::HttpRequest&) { return kivtest::Script::closing(kivtest::closing_answer(404, "")); }};
  PairedComputer computer{relay.url()};
  AppEnv& env = computer.env;
  std::shared_ptr<CommandRecorder> recorder = std::make_shared<CommandRecorder>();

  ServiceTest() {
    env.exe_path = "/opt/kiv/bin/kiv";
    env.os_kind = OsKind::Linux;
    env.command_recorder = recorder;
    // A port where nothing listens, unless a test puts a FakeProxy there.
    env.env_snapshot["KIV_PROXY_PORT"] = "9";
  }
  void use_port(const FakeProxy& proxy) { env.env_snapshot["KIV_PROXY_PORT"] = std::to_string(proxy.server.port()); }
  std::string url() const { return "http://127.0.0.1:" + std::string(*env_var(env, "KIV_PROXY_PORT")); }
  std::filesystem::path unit() const { return env.home_dir / ".config" / "systemd" / "user" / "kiv-proxy.service"; }
  std::filesystem::path plist() const {
    return env.home_dir / "Library" / "LaunchAgents" / "ai.norvane.kiv-proxy.plist";
  }
  void write_unit() {
    std::filesystem::create_directories(unit().parent_path());
    std::ofstream(unit()) << "[Unit]\n";
  }
};

// python3's plistlib reading `file`, as one line per key, or the parser's complaint.
std::string parsed_plist(const std::filesystem::path& file) {
  const auto out = file.string() + ".parsed";
  const std::string command =
      "python3 -c 'import plistlib, sys\n"
      "p = plistlib.load(open(sys.argv[1], \"rb\"), fmt=plistlib.FMT_XML)\n"
      "for k in sorted(p): print(k, repr(p[k]))' '" +
      file.string() + "' > '" + out + "' 2>&1";
  if (std::system(command.c_str()) != 0) return "python3 failed: " + read_whole_file(out);
  return read_whole_file(out);
}

}  // namespace

TEST_F(ServiceTest, InstallOnLinuxWritesTheUnitAndLoadsItThroughSystemctl) {
  env.env_snapshot["KIV_CONFIG_DIR"] = env.config_dir.string();
  auto lines = service_install(env);
  ASSERT_TRUE(lines.has_value()) << lines.error().text();
  EXPECT_EQ(*lines, (std::vector<std::string>{"Wrote " + unit().string(),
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

TEST_F(ServiceTest, InstallOnMacOsBootsTheAgentOutThenIn) {
  env.os_kind = OsKind::MacOs;
  env.env_snapshot["KIV_KEYSTORE"] = "file";
  env.env_snapshot["KIV_PREFETCH"] = " 0 ";
  env.exe_path = "/Users/ada/my tools/k&v <1>/kiv";
  auto lines = service_install(env);
  ASSERT_TRUE(lines.has_value()) << lines.error().text();
  EXPECT_EQ(*lines, (std::vector<std::string>{"Wrote " + plist().string(),
                                              "The proxy will run at " + url() + ", and start when you log in."}));
  const std::string target = launchd_domain() + "/ai.norvane.kiv-proxy";
  EXPECT_EQ(recorder->lines(),
            (std::vector<std::string>{"launchctl bootout " + target,
                                      "launchctl bootstrap " + launchd_domain() + " " + plist().string()}));
  EXPECT_EQ(parsed_plist(plist()),
            "EnvironmentVariables {'KIV_KEYSTORE': 'file', 'KIV_PROXY_PORT': '9', 'KIV_PREFETCH': '0'}\n"
            "KeepAlive {'SuccessfulExit': False}\n"
            "Label 'ai.norvane.kiv-proxy'\n"
            "ProgramArguments ['/Users/ada/my tools/k&v <1>/kiv', 'proxy']\n"
            "RunAtLoad True\n");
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
    EXPECT_FALSE(std::filesystem::exists(fresh.env.home_dir / ".config" / "systemd"));
  }
  EXPECT_EQ(kServiceNotAvailable.size(), 164u);
  EXPECT_TRUE(recorder->lines().empty());
}

TEST_F(ServiceTest, AFailingSystemctlStepLeavesTheUnitAndStopsThere) {
  StandInPrograms programs;
  const auto log = programs.folder() / "calls";
  programs.add("systemctl",
               "echo \"$*\" >> '" + log.string() +
                   "'\n"
                   "if [ \"$2\" = enable ]; then echo 'Failed to enable unit: Access denied' >&2; exit 1; fi\n");
  env.command_recorder = nullptr;
  auto lines = service_install(env);
  ASSERT_FALSE(lines.has_value());
  EXPECT_EQ(lines.error().text(),
            "`systemctl --user enable kiv-proxy.service` failed: Failed to enable unit: Access denied");
  EXPECT_EQ(read_whole_file(unit()), systemd_unit_text(env));
  EXPECT_EQ(read_whole_file(log), "--user daemon-reload\n--user enable kiv-proxy.service\n");
}

TEST_F(ServiceTest, LaunchdGetsTenTriesThreeHundredMillisecondsApart) {
  StandInPrograms programs;
  const auto tries = programs.folder() / "tries";
  const auto loaded = programs.folder() / "loaded";
  // Fails the first `fail` bootstraps, then loads; says which try it was.
  auto launchctl = [&](int fail) {
    std::filesystem::remove(tries);
    std::filesystem::remove(loaded);
    programs.add("launchctl",
                 "[ \"$1\" = bootstrap ] || exit 0\n"
                 "echo x >> '" +
                     tries.string() +
                     "'\n"
                     "n=$(wc -l < '" +
                     tries.string() +
                     "')\n"
                     "if [ \"$n\" -le " +
                     std::to_string(fail) +
                     " ]; then\n"
                     "  echo \"Bootstrap failed: 5: Input/output error (try $n)\" >&2; exit 5\n"
                     "fi\n"
                     "touch '" +
                     loaded.string() + "'\n");
  };
  // The agent's proxy answers once launchd has loaded it.
  FakeProxy proxy;
  proxy.up_when = [&] { return std::filesystem::exists(loaded); };
  use_port(proxy);
  env.os_kind = OsKind::MacOs;
  env.command_recorder = nullptr;

  launchctl(9);
  auto lines = service_install(env);
  ASSERT_TRUE(lines.has_value()) << lines.error().text();
  EXPECT_EQ(lines->back(), "The proxy runs at " + url() + " now, and starts when you log in.");
  EXPECT_EQ(read_whole_file(tries).size(), 20u);

  launchctl(10);
  auto failed = service_install(env);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::Misconfigured);
  EXPECT_EQ(failed.error().text(), "launchd wouldn't load " + plist().string() +
                                       " (Bootstrap failed: 5: Input/output error (try 10)). Run `kiv service "
                                       "install` again, or `kiv service uninstall` to remove it");
  EXPECT_EQ(read_whole_file(tries).size(), 20u);
  EXPECT_TRUE(std::filesystem::exists(plist()));
}

TEST_F(ServiceTest, InstallSaysWhenTheProxyDoesNotAnswer) {
  StandInPrograms programs;
  programs.add("systemctl", "exit 0\n");
  env.command_recorder = nullptr;
  FakeProxy proxy;
  proxy.up = false;
  use_port(proxy);
  auto lines = service_install(env);
  ASSERT_TRUE(lines.has_value()) << lines.error().text();
  EXPECT_EQ(lines->back(), "Installed, but the proxy isn't answering at " + url() +
                               " yet. Run `kiv service status` in a moment, or `kiv proxy` to see why");
  EXPECT_EQ(proxy.requests(), 1u + 50u);  // the stop's probe, then the wait's
}

TEST_F(ServiceTest, UninstallUnloadsThenRemoves) {
  auto none = service_uninstall(env);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::vector<std::string>{"The login service isn't installed."});
  EXPECT_TRUE(recorder->lines().empty());

  write_unit();
  auto removed = service_uninstall(env);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, std::vector<std::string>{"Removed the login service (" + unit().string() + ")."});
  EXPECT_FALSE(std::filesystem::exists(unit()));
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
  EXPECT_EQ(removed.error().text(), "couldn't remove " + unit().string() + ": Directory not empty");
  EXPECT_EQ(recorder->lines(), std::vector<std::string>{"systemctl --user disable --now kiv-proxy.service"});
}

TEST_F(ServiceTest, StatusTextFollowsTheFileAndTheCheckCommand) {
  EXPECT_EQ(service_status_text(env), "not installed");
  EXPECT_TRUE(recorder->lines().empty());
  write_unit();
  EXPECT_EQ(service_status_text(env), "installed, starts at login (" + unit().string() + ")");
  EXPECT_EQ(recorder->lines(), std::vector<std::string>{"systemctl --user is-enabled --quiet kiv-proxy.service"});

  StandInPrograms programs;
  programs.add("systemctl", "echo disabled; exit 1\n");
  env.command_recorder = nullptr;
  EXPECT_EQ(service_status_text(env),
            "installed but not loaded; run `kiv service install` again (" + unit().string() + ")");

  env.command_recorder = recorder;
  env.os_kind = OsKind::MacOs;
  EXPECT_EQ(service_status_text(env), "not installed");
  std::filesystem::create_directories(plist().parent_path());
  std::ofstream(plist()) << "<plist/>";
  EXPECT_EQ(service_status_text(env), "installed, starts at login (" + plist().string() + ")");
  EXPECT_EQ(recorder->lines().back(), "launchctl print " + launchd_service_target());

  env.os_kind = OsKind::OtherOs;
  EXPECT_EQ(service_status_text(env), "not available on this OS");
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
    ASSERT_TRUE(keystore_delete(env.keystore, kLocalProxyKeySecret).has_value());
    if (c.key) computer.store(kLocalProxyKeySecret, *c.key);
    proxy.up = c.up;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(print_service_status(env).has_value());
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
  EXPECT_FALSE(wait_for_proxy(env));  // a recorder means nothing was started
  env.command_recorder = nullptr;
  EXPECT_TRUE(wait_for_proxy(env));
  const std::size_t probes = proxy.requests();
  ASSERT_TRUE(keystore_delete(env.keystore, kLocalProxyKeySecret).has_value());
  EXPECT_FALSE(wait_for_proxy(env));
  EXPECT_EQ(proxy.requests(), probes) << "probed without a key";
}

TEST_F(ServiceTest, RestartGoesThroughTheInstalledService) {
  FakeProxy proxy;
  proxy.fingerprint = "expected";
  use_port(proxy);
  const Secret key("kiv-local-k");
  EXPECT_FALSE(restart_via_login_service(env, key, "expected"));
  EXPECT_TRUE(recorder->lines().empty());

  write_unit();
  EXPECT_TRUE(restart_via_login_service(env, key, "expected"));
  EXPECT_EQ(recorder->lines(), std::vector<std::string>{"systemctl --user restart kiv-proxy.service"});

  env.os_kind = OsKind::MacOs;
  std::filesystem::create_directories(plist().parent_path());
  std::ofstream(plist()) << "<plist/>";
  EXPECT_TRUE(restart_via_login_service(env, key, "expected"));
  EXPECT_EQ(recorder->lines().back(), "launchctl kickstart -k " + launchd_service_target());

  StandInPrograms programs;
  programs.add("launchctl", "echo 'Could not find service' >&2; exit 113\n");
  env.command_recorder = nullptr;
  const std::size_t probes = proxy.requests();
  EXPECT_FALSE(restart_via_login_service(env, key, "expected"));
  EXPECT_EQ(proxy.requests(), probes) << "waited after a failed restart";
}

TEST(PrintLines, EachLineAndALineFeed) {
  testing::internal::CaptureStdout();
  print_lines({"one", "", "three"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "one\n\nthree\n");
}
