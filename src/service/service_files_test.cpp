/*
 * Checks the login-service files as plain text: the quoting rules for systemd and XML, which
 * settings are forwarded and in what order, the exact unit and property list each system gets,
 * where the file goes, the launchd domain, and that a command recorder keeps systemctl from
 * running. Each test builds its run context with env_with, which starts on Linux with a home of
 * /home/ada, so a test that needs another system sets os_kind itself.
 */
#include "service/service_files.h"

#include <gtest/gtest.h>

#include "platform/command_runner.h"
#include "platform/os.h"
#include "platform/paths.h"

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
  // Each special character is escaped and the result is wrapped in quotes. The three input
  // characters `"`, `\` and `%` become `\"`, `\\` and `%%`, giving `"\"\\%%"`.
  EXPECT_EQ(systemd_quote("\"\\%"), "\"\\\"\\\\%%\"");
  EXPECT_EQ(systemd_quote("proxy"), "\"proxy\"");
  EXPECT_EQ(systemd_quote(""), "\"\"");
  // A single quote and a dollar sign pass through unchanged, because only `\`, `"`, `%` and
  // control characters are rewritten.
  EXPECT_EQ(systemd_quote("a b'c$d"), "\"a b'c$d\"");
  EXPECT_EQ(systemd_quote("100%\\%"), "\"100%%\\\\%%\"");
  // Control characters as C escapes, so the value never leaves its line.
  EXPECT_EQ(systemd_quote("a\nb"), "\"a\\nb\"");
  // Tab and carriage return use their named escapes, and other control characters, including 0x7f,
  // use a two-digit lowercase \x form.
  EXPECT_EQ(systemd_quote("\t\r\x01\x1f\x7f"), "\"\\t\\r\\x01\\x1f\\x7f\"");
  // Bytes at 0x80 and above are not control characters, so a UTF-8 value passes through byte for
  // byte.
  EXPECT_EQ(systemd_quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(XmlEscape, EscapesAmpersandAndAngleBracketsOnly) {
  EXPECT_EQ(xml_escape("<>&"), "&lt;&gt;&amp;");
  EXPECT_EQ(xml_escape("\"'"), "\"'");
  // The escaping is not idempotent: an entity that is already there has its & escaped again.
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
  // The map would list the names alphabetically, with KIV_PREFETCH before KIV_PROXY_PORT, so this
  // order shows the fixed list is followed. " 8080 " is trimmed, the blank KIV_KEYSTORE is
  // dropped, and KIV_RELAY_URL and HOME are never forwarded.
  EXPECT_EQ(forwarded_env_vars(env),
            (Pairs{{"KIV_CONFIG_DIR", "/c"}, {"KIV_PROXY_PORT", "8080"}, {"KIV_PREFETCH", "0"}}));
  EXPECT_TRUE(forwarded_env_vars(env_with({})).empty());
}

TEST(SystemdUnitText, LinesInOrderWithOneEnvironmentLinePerForwardedSetting) {
  // Only the executable is inside the ExecStart quotes; "proxy" follows as a separate bare
  // argument. Each Environment line quotes NAME=value as a single value.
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
  // With no forwarded settings, the blank line that ends [Service] still comes straight after
  // RestartSec.
  EXPECT_NE(bare.find("RestartSec=5\n\n[Install]\n"), std::string::npos);
  const std::string odd =
      systemd_unit_text(env_with({{"KIV_CONFIG_DIR", "/a b\\c\"d%e"}, {"KIV_KEYSTORE", "file"}}, "/x y/100%/kiv"));
  // A % in the executable's path is doubled, just as it is in values, because ExecStart goes
  // through the same quoting.
  EXPECT_NE(odd.find("ExecStart=\"/x y/100%%/kiv\" proxy\n"), std::string::npos) << odd;
  EXPECT_NE(odd.find("Environment=\"KIV_CONFIG_DIR=/a b\\\\c\\\"d%%e\"\nEnvironment=\"KIV_KEYSTORE=file\"\n"),
            std::string::npos)
      << odd;
}

TEST(SystemdUnitText, AnExecutablePathThatIsNotUnicodeHasReplacementCharacters) {
  // A byte that isn't UTF-8, or on Windows an unpaired surrogate.
  const std::filesystem::path exe = kBuildOs == BuildOs::Windows
                                        ? std::filesystem::path(std::wstring{L'/', L'k', wchar_t(0xDC00), L'v'})
                                        : std::filesystem::path("/k\xffv");
  const std::string text = systemd_unit_text(env_with({}, exe));
  // The 0xff byte cannot be turned into UTF-8 text, so it comes out as the replacement character
  // rather than being dropped.
  EXPECT_NE(text.find("ExecStart=\"/k\xef\xbf\xbdv\" proxy\n"), std::string::npos) << text;
}

TEST(LaunchdPlistText, LinesInOrderWithTheEnvironmentDictionaryOnlyWhenNeeded) {
  // & and the angle brackets appear in both the program path and a value, so both kinds of text
  // are shown going through xml_escape.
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
  // The context is still Linux here, and the plist is produced anyway. With only a blank setting,
  // the array closes directly before RunAtLoad.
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
  // The Linux cases show that XDG_CONFIG_HOME is trimmed (" /xdg " becomes "/xdg"), used unchanged
  // when it is relative, and ignored when blank. macOS always uses the home folder, whatever
  // XDG_CONFIG_HOME says.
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
  // The numeric user id; 0 on Windows, which has none.
  const std::string uid = std::to_string(current_user_id());
  if (kBuildOs == BuildOs::Windows) {
    EXPECT_EQ(uid, "0");
  }
  // The domain and the target are built from the same numeric id, so the target is the domain plus
  // the label.
  EXPECT_EQ(launchd_domain(), "gui/" + uid);
  EXPECT_EQ(launchd_service_target(), "gui/" + uid + "/ai.norvane.kiv-proxy");
}

TEST(RunSystemctl, WithARecorderOnlyRecords) {
  auto recorder = std::make_shared<CommandRecorder>();
  // With a recorder present, the call succeeds without running anything. The recorded line is
  // "systemctl" followed by the arguments joined by spaces.
  EXPECT_TRUE(run_systemctl(recorder, {"--user", "enable", "kiv-proxy.service"}).has_value());
  EXPECT_EQ(recorder->lines(), std::vector<std::string>{"systemctl --user enable kiv-proxy.service"});
}
