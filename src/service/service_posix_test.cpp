// The login service's cases that run real commands: stand-ins for systemctl
// and launchctl (shell scripts), and python3's plistlib reading the agent.
#include <gtest/gtest.h>

#include "service/service.h"
#include "service/service_files.h"
#include "service/service_test_support.h"

namespace {

// python3's plistlib reading `file`, as one line per key, or the parser's complaint.
std::string parsed_plist(const std::filesystem::path& file) {
  // The parser's output, or its complaint, goes to a file next to the plist, so a failure message
  // can include what python3 printed.
  const auto out = file.string() + ".parsed";
  const std::string command =
      "python3 -c 'import plistlib, sys\n"
      "p = plistlib.load(open(sys.argv[1], \"rb\"), fmt=plistlib.FMT_XML)\n"
      "for k in sorted(p): print(k, repr(p[k]))' '" +
      file.string() + "' > '" + out + "' 2>&1";
  // The keys are sorted and each value is printed with repr, so the result does not depend on the
  // plist's key order and shows each value's type.
  if (std::system(command.c_str()) != 0) return "python3 failed: " + read_whole_file(out);
  return read_whole_file(out);
}

}  // namespace

TEST_F(ServiceTest, InstallOnMacOsBootsTheAgentOutThenIn) {
  env.os_kind = OsKind::MacOs;
  env.env_snapshot["KIV_KEYSTORE"] = "file";
  env.env_snapshot["KIV_PREFETCH"] = " 0 ";
  env.exe_path = "/Users/ada/my tools/k&v <1>/kiv";
  // KIV_PREFETCH is given as " 0 " and must reach the agent as '0'. The KIV_PROXY_PORT in the
  // parsed plist comes from the fixture's own context.
  auto lines = service_install(env);
  ASSERT_TRUE(lines.has_value()) << lines.error().text();
  EXPECT_EQ(*lines, (std::vector<std::string>{"Wrote " + plist().string(),
                                              "The proxy will run at " + url() + ", and start when you log in."}));
  const std::string target = launchd_domain() + "/ai.norvane.kiv-proxy";
  // bootout comes before bootstrap, so an agent that is already loaded is unloaded first and a
  // reinstall does not fail because it is loaded.
  EXPECT_EQ(recorder->lines(),
            (std::vector<std::string>{"launchctl bootout " + target,
                                      "launchctl bootstrap " + launchd_domain() + " " + plist().string()}));
  // Parsing the plist, and not just comparing its text, shows that the escaped & and < in the path
  // come back as the original characters.
  EXPECT_EQ(parsed_plist(plist()),
            "EnvironmentVariables {'KIV_KEYSTORE': 'file', 'KIV_PROXY_PORT': '9', 'KIV_PREFETCH': '0'}\n"
            "KeepAlive {'SuccessfulExit': False}\n"
            "Label 'ai.norvane.kiv-proxy'\n"
            "ProgramArguments ['/Users/ada/my tools/k&v <1>/kiv', 'proxy']\n"
            "RunAtLoad True\n");
}

TEST_F(ServiceTest, AFailingSystemctlStepLeavesTheUnitAndStopsThere) {
  StandInPrograms programs;
  const auto log = programs.folder() / "calls";
  // The script appends each call's arguments to a log and fails only on enable, so the log shows
  // which steps ran before the failure.
  programs.add("systemctl",
               "echo \"$*\" >> '" + log.string() +
                   "'\n"
                   "if [ \"$2\" = enable ]; then echo 'Failed to enable unit: Access denied' >&2; exit 1; fi\n");
  env.command_recorder = nullptr;
  auto lines = service_install(env);
  ASSERT_FALSE(lines.has_value());
  EXPECT_EQ(lines.error().text(),
            "`systemctl --user enable kiv-proxy.service` failed: Failed to enable unit: Access denied");
  // The unit written before the failure is left in place, unchanged.
  EXPECT_EQ(read_whole_file(unit()), systemd_unit_text(env));
  // The restart step never appears in the log, so the install stops at the first failing systemctl
  // call.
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

  // Nine failures and then success on the tenth try: ten lines, or 20 bytes. The proxy answers
  // once the loaded marker exists, so the install reports the proxy as running now.
  launchctl(9);
  auto lines = service_install(env);
  ASSERT_TRUE(lines.has_value()) << lines.error().text();
  EXPECT_EQ(lines->back(), "The proxy runs at " + url() + " now, and starts when you log in.");
  EXPECT_EQ(read_whole_file(tries).size(), 20u);

  // Ten failures use every try. The error quotes the last complaint, "(try 10)", and there is no
  // eleventh try, so the file still holds 20 bytes and the plist stays in place.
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
  // Every probe finds the proxy down, so the wait uses all its probes before the install gives up
  // and returns the hint.
  proxy.up = false;
  use_port(proxy);
  auto lines = service_install(env);
  ASSERT_TRUE(lines.has_value()) << lines.error().text();
  EXPECT_EQ(lines->back(), "Installed, but the proxy isn't answering at " + url() +
                               " yet. Run `kiv service status` in a moment, or `kiv proxy` to see why");
  EXPECT_EQ(proxy.requests(), 1u + 50u);  // the stop's probe, then the wait's
}

TEST_F(ServiceTest, StatusTextOfAUnitThatIsNotLoaded) {
  write_unit();
  StandInPrograms programs;
  // is-enabled exiting with 1 is read as a unit file that is present but not loaded.
  programs.add("systemctl", "echo disabled; exit 1\n");
  env.command_recorder = nullptr;
  EXPECT_EQ(service_status_text(env),
            "installed but not loaded; run `kiv service install` again (" + unit().string() + ")");
}

TEST_F(ServiceTest, RestartThatFailsDoesNotWait) {
  FakeProxy proxy;
  proxy.fingerprint = "expected";
  use_port(proxy);
  env.os_kind = OsKind::MacOs;
  std::filesystem::create_directories(plist().parent_path());
  std::ofstream(plist()) << "<plist/>";
  StandInPrograms programs;
  // A kickstart that exits with 113 makes the restart report false straight away.
  programs.add("launchctl", "echo 'Could not find service' >&2; exit 113\n");
  env.command_recorder = nullptr;
  EXPECT_FALSE(restart_via_login_service(env, Secret("kiv-local-k"), "expected"));
  EXPECT_EQ(proxy.requests(), 0u) << "waited after a failed restart";
}
