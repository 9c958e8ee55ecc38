// The login service and unpairing through the built `kiv`, paired with
// kiv-sim. `systemctl` is a stand-in first on PATH (systemctl-stand-in.py):
// it records its arguments, fails a verb when told to, and on `restart`
// really starts the unit's ExecStart with its Environment= settings, read
// and unquoted the way systemd reads them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "forward_fixture.h"

namespace {

using namespace std::chrono_literals;
using e2e::listener_pid;
using e2e::SimComputer;

// A missing file reads as empty, which calls() and service_pid() rely on before the systemctl
// script has written any state.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits (up to 10 s) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  // 200 tries 50 ms apart make about 10 s. The last call after the loop gives the condition one
  // more look once the time is up.
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class ServiceE2e : public ::testing::Test {
 protected:
  // The script is copied in as `systemctl` and its directory goes first on PATH in the computer's
  // options. Every kiv run through computer->kiv or computer->options() then calls the script.
  void SetUp() override {
    if (!std::filesystem::exists(KIV_SIM_BIN)) GTEST_SKIP() << "kiv-sim is not built";
    computer = std::make_unique<SimComputer>();
    std::filesystem::create_directories(bin());
    std::filesystem::copy_file(KIV_SOURCE_DIR "/tests/e2e/systemctl-stand-in.py", bin() / "systemctl");
    ::chmod((bin() / "systemctl").c_str(), 0755);
    computer->options().env["PATH"] = bin().string() + ":" + std::string(std::getenv("PATH"));
  }
  // Stops the unit through the script, so a proxy started by its `restart` does not outlive the
  // test. The check on computer covers a SetUp that skipped before creating it.
  void TearDown() override {
    // Whatever the stand-in started goes with the test.
    if (computer) kivtest::run_process((bin() / "systemctl").string(), {"--user", "stop", "kiv-proxy.service"});
  }

  std::filesystem::path bin() const { return computer->dir() / "bin"; }
  std::filesystem::path state() const { return computer->dir() / "systemctl-state"; }
  std::filesystem::path unit() const { return computer->dir() / "xdg" / "systemd" / "user" / "kiv-proxy.service"; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(computer->port()); }
  // The script records one line per invocation: its arguments joined by spaces.
  std::string calls() const { return read_file(state() / "calls"); }
  // Returns 0 when the script has recorded no pid, meaning it started nothing.
  int service_pid() const {
    const std::string pid = read_file(state() / "pid");
    return pid.empty() ? 0 : std::stoi(pid);
  }
  kivtest::ProcessResult kiv(const std::vector<std::string>& args) { return computer->kiv(args); }
  // The exact stdout of a successful install, shared by two tests.
  std::string installed_lines() const {
    return "Wrote " + unit().string() + "\nThe proxy runs at " + url() + " now, and starts when you log in.\n";
  }

  std::unique_ptr<SimComputer> computer;
};

}  // namespace

TEST_F(ServiceE2e, InstallStartsTheProxyThroughSystemdAndStatusSeesIt) {
  ASSERT_TRUE(computer->pair());
  auto installed = kiv({"service", "install"});
  ASSERT_TRUE(e2e::exited_with(installed, 0));
  EXPECT_EQ(installed.out, installed_lines());
  EXPECT_EQ(installed.err, "");
  // The order matters: daemon-reload comes before enable and restart, so systemd reads the newly
  // written unit file.
  EXPECT_EQ(calls(), "--user daemon-reload\n--user enable kiv-proxy.service\n--user restart kiv-proxy.service\n");
  // The proxy that answers is the one systemd started, with the forwarded settings.
  EXPECT_NE(service_pid(), 0);
  // A matching pid shows that the proxy answering on the port is the process started from the
  // unit's ExecStart.
  EXPECT_EQ(listener_pid(computer->port()), service_pid());
  const std::string unit_text = read_file(unit());
  EXPECT_NE(unit_text.find("Environment=\"KIV_PROXY_PORT=" + std::to_string(computer->port()) + "\"\n"),
            std::string::npos)
      << unit_text;

  auto status = kiv({"service", "status"});
  EXPECT_TRUE(e2e::exited_with(status, 0));
  EXPECT_EQ(status.out,
            "Service:    installed, starts at login (" + unit().string() + ")\nProxy:      running at " + url() + "\n");
  auto report = kiv({"status"});
  EXPECT_TRUE(e2e::exited_with(report, 0));
  // In the full report, the Proxy line must be followed directly by the Service line.
  EXPECT_NE(report.out.find("\nProxy:      running at " + url() + "\nService:    installed, starts at login (" +
                            unit().string() + ")\n"),
            std::string::npos)
      << report.out;

  auto removed = kiv({"service", "uninstall"});
  EXPECT_TRUE(e2e::exited_with(removed, 0));
  EXPECT_EQ(removed.out, "Removed the login service (" + unit().string() + ").\n");
  EXPECT_FALSE(std::filesystem::exists(unit()));
  // Uninstall stops and disables the unit first, then reloads, so systemd forgets the deleted
  // file.
  EXPECT_TRUE(calls().ends_with("--user disable --now kiv-proxy.service\n--user daemon-reload\n")) << calls();
  // The proxy can take a moment to exit after `disable --now`, so the check polls.
  EXPECT_TRUE(eventually([&] { return listener_pid(computer->port()) == 0; }));
  EXPECT_EQ(kiv({"service", "status"}).out, "Service:    not installed\nProxy:      not running at " + url() + "\n");
}

TEST_F(ServiceE2e, AFailingEnableLeavesTheUnitAndPrintsOnlyTheError) {
  ASSERT_TRUE(computer->pair());
  std::filesystem::create_directories(state());
  // This file makes the script fail `enable`. Its text is expected to reappear verbatim after
  // kiv's own prefix.
  std::ofstream(state() / "fail-enable") << "Failed to enable unit: Unit file " << unit().string() << " is masked.\n";
  auto installed = kiv({"service", "install"});
  EXPECT_TRUE(e2e::exited_with(installed, 1));
  EXPECT_EQ(installed.out, "");
  EXPECT_EQ(installed.err,
            "kiv: `systemctl --user enable kiv-proxy.service` failed: Failed to enable unit: Unit file " +
                unit().string() + " is masked.\n");
  EXPECT_TRUE(std::filesystem::exists(unit()));
  // No restart is called after the failed enable, and no proxy pid is recorded.
  EXPECT_EQ(calls(), "--user daemon-reload\n--user enable kiv-proxy.service\n");
  EXPECT_EQ(service_pid(), 0);
}

TEST_F(ServiceE2e, AnExecutablePathWithCharactersThatNeedQuotingStartsTheRightProgram) {
  ASSERT_TRUE(computer->pair());
  // The directory name has a space, double quotes, a backslash and a percent sign, each of which
  // the unit-file parsing treats specially.
  const auto odd = computer->dir() / "my \"tools\" \\ 100%" / "kiv";
  std::filesystem::create_directories(odd.parent_path());
  std::filesystem::copy_file(KIV_BIN, odd);
  auto installed = kivtest::run_process(odd.string(), {"service", "install"}, computer->options());
  ASSERT_TRUE(e2e::exited_with(installed, 0));
  EXPECT_EQ(installed.out, installed_lines());
  EXPECT_NE(read_file(unit()).find("ExecStart=\"" + (computer->dir() / "my \\\"tools\\\" \\\\ 100%%").string() +
                                   "/kiv\" proxy\n"),
            std::string::npos)
      << read_file(unit());
  ASSERT_NE(service_pid(), 0);
  // /proc/<pid>/exe shows the started process runs the copy at the odd path, not KIV_BIN.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(service_pid()) + "/exe"), odd);
  EXPECT_EQ(listener_pid(computer->port()), service_pid());
}

TEST_F(ServiceE2e, TokenBringsAStoppedProxyBackThroughTheService) {
  ASSERT_TRUE(computer->pair());
  ASSERT_TRUE(e2e::exited_with(kiv({"service", "install"}), 0));
  const int first = service_pid();
  // The service's proxy is current, so the first token run just uses it.
  ASSERT_TRUE(e2e::exited_with(computer->token(), 0));
  EXPECT_EQ(listener_pid(computer->port()), first);
  // Stops the proxy directly over HTTP rather than through systemctl, so the next token run finds
  // no proxy on the port.
  e2e::http_call(computer->port(), {"POST", "/kiv/stop", {"authorization: Bearer " + computer->key()}, "", {}});
  ASSERT_TRUE(eventually([&] { return listener_pid(computer->port()) == 0; }));

  auto token = computer->token();
  ASSERT_TRUE(e2e::exited_with(token, 0));
  EXPECT_EQ(token.out, computer->key() + "\n");
  // Two restarts: one from install, one from this token run. The earlier token run added none.
  EXPECT_TRUE(calls().ends_with("--user restart kiv-proxy.service\n--user restart kiv-proxy.service\n")) << calls();
  EXPECT_NE(service_pid(), first);
  EXPECT_EQ(listener_pid(computer->port()), service_pid()) << "the proxy was not started by the service";
}

TEST_F(ServiceE2e, UnpairMakesTheRelayForgetTheDeviceAndASecondOneFindsNothing) {
  ASSERT_TRUE(computer->pair());
  ASSERT_TRUE(e2e::exited_with(computer->token(), 0));
  ASSERT_NE(computer->sim("GET", "/sim/state").find("\"removed\":false"), std::string::npos);
  // A marker file is planted so its removal by unpair can be checked.
  std::ofstream(computer->dir() / "config" / "web-app-opened") << "1";

  auto unpaired = kiv({"unpair"});
  EXPECT_TRUE(e2e::exited_with(unpaired, 0));
  EXPECT_EQ(unpaired.out,
            "Removed this device from your account.\n"
            "Deleted the device key, the cached credential and the config from this machine.\n");
  const std::string state = computer->sim("GET", "/sim/state");
  EXPECT_NE(state.find("\"removed\":true"), std::string::npos) << state;
  // No device in the simulator's state may still show as not removed.
  EXPECT_EQ(state.find("\"removed\":false"), std::string::npos) << state;
  // The running proxy was told to stop, and the files went.
  EXPECT_TRUE(eventually([&] { return listener_pid(computer->port()) == 0; }));
  for (const char* name : {"config.json", "token.lock", "web-app-opened"}) {
    EXPECT_FALSE(std::filesystem::exists(computer->dir() / "config" / name)) << name;
  }
  // secrets.json may remain, but it must no longer contain the string "kiv".
  EXPECT_EQ(read_file(computer->dir() / "config" / "secrets.json").find("kiv"), std::string::npos);

  auto again = kiv({"unpair"});
  EXPECT_TRUE(e2e::exited_with(again, 0));
  // A second unpair finds nothing and still exits 0.
  EXPECT_EQ(again.out, "Not paired; nothing to remove.\n");
  auto status = kiv({"status"});
  EXPECT_EQ(status.out, "Paired:     no\nKeystore:   file " + (computer->dir() / "config" / "secrets.json").string() +
                            " (KIV_KEYSTORE=file)\n");
}

TEST_F(ServiceE2e, UnpairOfADeviceTheRelayAlreadyRemoved) {
  ASSERT_TRUE(computer->pair());
  computer->sim("POST", "/sim/devices/remove", "{}");
  auto status = kiv({"status"});
  EXPECT_TRUE(e2e::exited_with(status, 0));
  // Status still exits 0, reporting the plan as unknown.
  EXPECT_NE(status.out.find("\nPlan:       unknown (device removed, pair again)\n"), std::string::npos) << status.out;
  auto unpaired = kiv({"unpair"});
  EXPECT_TRUE(e2e::exited_with(unpaired, 0));
  EXPECT_EQ(unpaired.out,
            "The relay had already removed this device.\n"
            "Deleted the device key, the cached credential and the config from this machine.\n");
}

TEST_F(ServiceE2e, UnpairWithTheLoginServiceInstalledRemovesItToo) {
  ASSERT_TRUE(computer->pair());
  ASSERT_TRUE(e2e::exited_with(kiv({"service", "install"}), 0));
  auto unpaired = kiv({"unpair"});
  EXPECT_TRUE(e2e::exited_with(unpaired, 0));
  EXPECT_EQ(unpaired.out, "Removed this device from your account.\nRemoved the login service (" + unit().string() +
                              ").\nDeleted the device key, the cached credential and the config from this machine.\n");
  EXPECT_FALSE(std::filesystem::exists(unit()));
  EXPECT_TRUE(eventually([&] { return listener_pid(computer->port()) == 0; }));
}

TEST_F(ServiceE2e, AConfigThatDoesNotParseIsUnpairedSoPairingWorksAgain) {
  ASSERT_TRUE(computer->pair());
  // Truncated JSON, so the config no longer parses.
  std::ofstream(computer->dir() / "config" / "config.json") << "{\"relay_url\": ";
  auto status = kiv({"status"});
  EXPECT_TRUE(e2e::exited_with(status, 1));
  EXPECT_NE(status.err.find("is not valid ("), std::string::npos) << status.err;
  EXPECT_NE(status.err.find("); run `kiv unpair` and pair again\n"), std::string::npos) << status.err;

  auto unpaired = kiv({"unpair"});
  EXPECT_TRUE(e2e::exited_with(unpaired, 0));
  // The device stays on the account: the relay couldn't be asked without the config.
  EXPECT_EQ(unpaired.out,
            "The pairing was incomplete; removing what's left of it.\n"
            "Couldn't ask the relay to remove this device (config.json isn't valid). Remove it under Devices in the "
            "web app.\n"
            "Deleted the device key, the cached credential and the config from this machine.\n");

  const std::string minted = computer->sim("POST", "/sim/pairing-codes", "{}");
  // Takes the 8 characters after the first `:"` in the reply. For example, `{"code":"ABCD1234"}`
  // gives ABCD1234.
  const std::string code = minted.substr(minted.find(":\"") + 2, 8);
  auto paired = kiv({"pair", code, "--relay", computer->sim_url(), "--api", computer->sim_url()});
  EXPECT_TRUE(e2e::exited_with(paired, 0));
  // Pairing again after the cleanup leaves a config that status accepts.
  EXPECT_TRUE(e2e::exited_with(kiv({"status"}), 0));
}
