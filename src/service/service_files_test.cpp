#include "service/service_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/command_runner.h"
#include "service/service_test_support.h"
#include "testing/process.h"

namespace {

AppEnv env_with(std::map<std::string, std::string> vars, std::filesystem::path exe = "/opt/kiv/bin/kiv") {
  AppEnv env;
  env.home_dir = "/home/ada";
  env.exe_path = std::move(exe);
  env.env_snapshot = std::move(vars);
  env.os_kind = OsKind::Linux;
  return env;
}

}  // namespace

TEST(SystemdQuote, EscapesBackslashQuoteAndPercentAndAlwaysWraps) {
  EXPECT_EQ(systemd_quote("\"\\%"), "\"\\\"\\\\%%\"");
  EXPECT_EQ(systemd_quote("proxy"), "\"proxy\"");
  EXPECT_EQ(systemd_quote(""), "\"\"");
  EXPECT_EQ(systemd_quote("a b'c$d"), "\"a b'c$d\"");
  EXPECT_EQ(systemd_quote("100%\\%"), "\"100%%\\\\%%\"");
  // Control characters as C escapes, so the value never leaves its line.
  EXPECT_EQ(systemd_quote("a\nb"), "\"a\\nb\"");
  EXPECT_EQ(systemd_quote("\t\r\x01\x1f\x7f"), "\"\\t\\r\\x01\\x1f\\x7f\"");
  EXPECT_EQ(systemd_quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(XmlEscape, EscapesAmpersandAndAngleBracketsOnly) {
  EXPECT_EQ(xml_escape("<>&"), "&lt;&gt;&amp;");
  EXPECT_EQ(xml_escape("\"'"), "\"'");
  EXPECT_EQ(xml_escape("&amp;"), "&amp;amp;");
  EXPECT_EQ(xml_escape("/Users/ada/bin/kiv"), "/Users/ada/bin/kiv");
}

TEST(ForwardedEnvVars, TheFourSettingsInOrderTrimmedAndBlankOnesLeftOut) {
  AppEnv env = env_with({{"KIV_PREFETCH", "0"},
                         {"KIV_PROXY_PORT", " 8080 "},
                         {"KIV_KEYSTORE", "   "},
                         {"KIV_CONFIG_DIR", "/c"},
                         {"KIV_RELAY_URL", "https://relay.example.test"},
                         {"HOME", "/home/ada"}});
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(forwarded_env_vars(env),
            (Pairs{{"KIV_CONFIG_DIR", "/c"}, {"KIV_PROXY_PORT", "8080"}, {"KIV_PREFETCH", "0"}}));
  EXPECT_TRUE(forwarded_env_vars(env_with({})).empty());
}

TEST(SystemdUnitText, LinesInOrderWithOneEnvironmentLinePerForwardedSetting) {
  EXPECT_EQ(systemd_unit_text(env_with({{"KIV_PROXY_PORT", "8080"}})),
            "[Unit]\n"
            "Description=kiv local proxy for Velmora\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/opt/kiv/bin/kiv\" proxy\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "Environment=\"KIV_PROXY_PORT=8080\"\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  const std::string bare = systemd_unit_text(env_with({{"KIV_KEYSTORE", " "}}));
  EXPECT_EQ(bare.find("Environment="), std::string::npos);
  EXPECT_NE(bare.find("RestartSec=5\n\n[Install]\n"), std::string::npos);
  const std::string odd =
      systemd_unit_text(env_with({{"KIV_CONFIG_DIR", "/a b\\c\"d%e"}, {"KIV_KEYSTORE", "file"}}, "/x y/100%/kiv"));
  EXPECT_NE(odd.find("ExecStart=\"/x y/100%%/kiv\" proxy\n"), std::string::npos) << odd;
  EXPECT_NE(odd.find("Environment=\"KIV_CONFIG_DIR=/a b\\\\c\\\"d%%e\"\nEnvironment=\"KIV_KEYSTORE=file\"\n"),
            std::string::npos)
      << odd;
}

TEST(SystemdUnitText, AnExecutablePathThatIsNotUnicodeHasReplacementCharacters) {
  const std::string text = systemd_unit_text(env_with({}, std::filesystem::path("/opt/k\xffiv")));
  EXPECT_NE(text.find("ExecStart=\"/opt/k\xef\xbf\xbdiv\" proxy\n"), std::string::npos) << text;
}

TEST(LaunchdPlistText, LinesInOrderWithTheEnvironmentDictionaryOnlyWhenNeeded) {
  AppEnv env = env_with({{"KIV_KEYSTORE", "file"}, {"KIV_CONFIG_DIR", "/Users/ada/k&v <x>"}}, "/Users/ada/bin/a&b");
  env.os_kind = OsKind::MacOs;
  EXPECT_EQ(launchd_plist_text(env),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "    <key>Label</key>\n"
            "    <string>ai.norvane.kiv-proxy</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "        <string>/Users/ada/bin/a&amp;b</string>\n"
            "        <string>proxy</string>\n"
            "    </array>\n"
            "    <key>EnvironmentVariables</key>\n"
            "    <dict>\n"
            "        <key>KIV_CONFIG_DIR</key>\n"
            "        <string>/Users/ada/k&amp;v &lt;x&gt;</string>\n"
            "        <key>KIV_KEYSTORE</key>\n"
            "        <string>file</string>\n"
            "    </dict>\n"
            "    <key>RunAtLoad</key>\n"
            "    <true/>\n"
            "    <key>KeepAlive</key>\n"
            "    <dict>\n"
            "        <key>SuccessfulExit</key>\n"
            "        <false/>\n"
            "    </dict>\n"
            "</dict>\n"
            "</plist>\n");
  const std::string bare = launchd_plist_text(env_with({{"KIV_PROXY_PORT", "  "}}));
  EXPECT_EQ(bare.find("EnvironmentVariables"), std::string::npos);
  EXPECT_NE(bare.find("    </array>\n    <key>RunAtLoad</key>\n"), std::string::npos);
}

TEST(ServiceFilePath, FollowsTheSystemAndTheConfigurationBase) {
  struct Case {
    const char* name;
    OsKind os;
    std::map<std::string, std::string> vars;
    std::optional<std::filesystem::path> want;
  };
  const Case cases[] = {
      {"Linux, XDG_CONFIG_HOME set",
       OsKind::Linux,
       {{"XDG_CONFIG_HOME", " /xdg "}},
       "/xdg/systemd/user/kiv-proxy.service"},
      {"Linux, relative XDG_CONFIG_HOME used as it is",
       OsKind::Linux,
       {{"XDG_CONFIG_HOME", "rel"}},
       "rel/systemd/user/kiv-proxy.service"},
      {"Linux, XDG_CONFIG_HOME blank",
       OsKind::Linux,
       {{"XDG_CONFIG_HOME", "  "}},
       "/home/ada/.config/systemd/user/kiv-proxy.service"},
      {"Linux, XDG_CONFIG_HOME unset", OsKind::Linux, {}, "/home/ada/.config/systemd/user/kiv-proxy.service"},
      {"macOS",
       OsKind::MacOs,
       {{"XDG_CONFIG_HOME", "/xdg"}},
       "/home/ada/Library/LaunchAgents/ai.norvane.kiv-proxy.plist"},
      {"other systems", OsKind::OtherOs, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppEnv env = env_with(c.vars);
    env.os_kind = c.os;
    EXPECT_EQ(service_file_path(env), c.want);
  }
}

TEST(LaunchdDomain, IsTheGuiDomainOfThisUser) {
  EXPECT_EQ(launchd_domain(), "gui/" + std::to_string(::getuid()));
  EXPECT_EQ(launchd_service_target(), "gui/" + std::to_string(::getuid()) + "/ai.norvane.kiv-proxy");
}

TEST(RunSystemctl, FailureCarriesTheArgumentsAndWhatSystemctlPrinted) {
  StandInPrograms programs;
  programs.add("systemctl",
               "case \"$2\" in\n"
               "  quiet) exit 1 ;;\n"
               "  loud) echo \"Failed to $2 unit: Unit file kiv-proxy.service does not exist.\" >&2; exit 1 ;;\n"
               "esac\n"
               "exit 0\n");
  EXPECT_TRUE(run_systemctl(nullptr, {"--user", "daemon-reload"}).has_value());
  auto quiet = run_systemctl(nullptr, {"--user", "quiet", "kiv-proxy.service"});
  ASSERT_FALSE(quiet.has_value());
  EXPECT_EQ(quiet.error().kind, ErrorKind::Misconfigured);
  EXPECT_EQ(quiet.error().text(), "`systemctl --user quiet kiv-proxy.service` failed");
  auto loud = run_systemctl(nullptr, {"--user", "loud"});
  ASSERT_FALSE(loud.has_value());
  EXPECT_EQ(loud.error().text(),
            "`systemctl --user loud` failed: Failed to loud unit: Unit file kiv-proxy.service does not exist.");
}

TEST(RunSystemctl, WithARecorderOnlyRecords) {
  auto recorder = std::make_shared<CommandRecorder>();
  EXPECT_TRUE(run_systemctl(recorder, {"--user", "enable", "kiv-proxy.service"}).has_value());
  EXPECT_EQ(recorder->lines(), std::vector<std::string>{"systemctl --user enable kiv-proxy.service"});
}

// The real systemd reads the unit: its quoting of values and of the
// executable's path (which it checks exists) must come out as written.
TEST(SystemdUnitText, SystemdAcceptsTheUnit) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  kivtest::TempDir dir;
  // systemd refuses quotes and backslashes in an executable's name whatever
  // the quoting, so the path holds the other characters that need it.
  const auto exe = dir / "a b%c" / "kiv";
  std::filesystem::create_directories(exe.parent_path());
  std::filesystem::copy_file("/bin/true", exe);
  AppEnv env = env_with({{"KIV_CONFIG_DIR", (dir / "c \"f\" \\ 100%").string()},
                         {"KIV_KEYSTORE", "file"},
                         {"KIV_PROXY_PORT", "8080"},
                         {"KIV_PREFETCH", "0"}},
                        exe);
  const auto unit = dir / "units" / "kiv-proxy.service";
  std::filesystem::create_directories(unit.parent_path());
  std::ofstream(unit) << systemd_unit_text(env);
  const auto runtime = dir / "runtime";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const std::string command = "XDG_RUNTIME_DIR='" + runtime.string() + "' /usr/bin/systemd-analyze --user verify '" +
                              unit.string() + "' > '" + (dir / "out").string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << read_whole_file(dir / "out");
  // And a path that doesn't exist is reported, so the check above looked at the right file.
  std::filesystem::remove(exe);
  EXPECT_NE(std::system(command.c_str()), 0);
  EXPECT_NE(read_whole_file(dir / "out").find(exe.string()), std::string::npos) << read_whole_file(dir / "out");
}

// Forwarded values holding a line break (which would end the Environment=
// line and start a directive of its own) and other control characters: the
// real systemd reads the unit without a complaint, and its test mode's dump
// of the unit has each value back byte for byte.
TEST(SystemdUnitText, ControlCharactersInAValueComeBackWhole) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  kivtest::TempDir dir;
  const auto exe = dir / "kiv";
  std::filesystem::copy_file("/bin/true", exe);
  const std::vector<std::pair<std::string, std::string>> values = {
      {"KIV_CONFIG_DIR", (dir / "c").string() + "\nExecStartPre=/bin/false"},
      {"KIV_KEYSTORE", "file\r\tx\x01y\x7fz \"q\" \\ 100%"},
      {"KIV_PROXY_PORT", "8080"},
  };
  AppEnv env = env_with({values.begin(), values.end()}, exe);
  ASSERT_EQ(forwarded_env_vars(env), values);
  const auto units = dir / "units";
  std::filesystem::create_directories(units);
  std::ofstream(units / "kiv-proxy.service") << systemd_unit_text(env);
  const auto runtime = dir / "runtime";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const std::string verify = "XDG_RUNTIME_DIR='" + runtime.string() + "' /usr/bin/systemd-analyze --user verify '" +
                             (units / "kiv-proxy.service").string() + "' > '" + (dir / "verify").string() + "' 2>&1";
  EXPECT_EQ(std::system(verify.c_str()), 0);
  EXPECT_EQ(read_whole_file(dir / "verify"), "") << "systemd complained about the unit";

  // The dump comes from `systemd --test`, which refuses to run as root: a
  // root test runs it as nobody, in a runtime folder of its own.
  const char* systemd = "/lib/systemd/systemd";
  if (::access(systemd, X_OK) != 0) return;
  const auto dump_runtime = dir / "dump-runtime";
  std::filesystem::create_directories(dump_runtime);
  for (const auto& folder : {dir.path(), units}) ::chmod(folder.c_str(), 0777);
  ::chmod((units / "kiv-proxy.service").c_str(), 0644);
  const std::string dump = "XDG_RUNTIME_DIR='" + dump_runtime.string() + "' HOME='" + dir.path().string() +
                           "' SYSTEMD_UNIT_PATH='" + units.string() + ":' " + systemd +
                           " --test --user --unit=kiv-proxy.service > '" + (dir / "dump").string() + "' 2>&1";
  bool dumped = false;
  if (kivtest::running_as_root()) {
    ASSERT_EQ(::chown(dump_runtime.c_str(), 65534, 65534), 0);
    ::chmod(dump_runtime.c_str(), 0700);
    dumped = kivtest::in_child_as_nobody([&] { return std::system(dump.c_str()) == 0; });
  } else {
    ::chmod(dump_runtime.c_str(), 0700);
    dumped = std::system(dump.c_str()) == 0;
  }
  const std::string out = read_whole_file(dir / "dump");
  ASSERT_TRUE(dumped) << out;
  const std::size_t unit = out.find("-> Unit kiv-proxy.service:");
  ASSERT_NE(unit, std::string::npos) << out;
  const std::string ours = out.substr(unit, out.find("-> Unit ", unit + 1) - unit);
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    EXPECT_NE(ours.find("\tEnvironment: " + name + "=" + value + "\n"), std::string::npos) << ours;
  }
  EXPECT_EQ(ours.find("-> ExecStartPre:"), std::string::npos) << ours;
}
