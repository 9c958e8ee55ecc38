// The login-service files read by the real systemd, and systemctl's
// failures through a stand-in (a shell script).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/service_files.h"
#include "service/service_test_support.h"
#include "testing/process.h"

namespace {

AppEnv env_with(std::map<std::string, std::string> vars, std::filesystem::path exe) {
  AppEnv env;
  env.home_dir = "/home/ada";
  env.exe_path = std::move(exe);
  env.env_snapshot = std::move(vars);
  env.os_kind = OsKind::Linux;
  return env;
}

}  // namespace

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
