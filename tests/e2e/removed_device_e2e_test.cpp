// A credential request that finds the device removed, through the built
// `kiv`: the two-line error report naming the web app, exit status 4, and the
// Account page opened once per UTC day through the system's opener.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "exit_status.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Reads the whole file as bytes. A missing file gives an empty string, so the polling loop in the
// first test can read the log before the opener has created it.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class RemovedDeviceE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(KIV_SIM_BIN)) GTEST_SKIP() << "kiv-sim is not built";
    sim = std::make_unique<kivtest::BackgroundProcess>(KIV_SIM_BIN, std::vector<std::string>{"--port", "0"});
    // Reads the simulator's startup lines until "ready" arrives or no more lines come. The relay
    // URL and the pairing code are known only from this output.
    while (auto line = sim->wait_for_line(60s)) {
      if (*line == "ready") break;
      if (line->starts_with("url ")) url = line->substr(4);
      // substr(13) drops the 13-character prefix "pairing-code ", so "pairing-code X" gives "X".
      if (line->starts_with("pairing-code ")) code = line->substr(13);
    }
    ASSERT_FALSE(url.empty());
    // A stand-in for xdg-open that writes down each address it is given.
    std::filesystem::create_directories(home.path() / "bin");
    auto opener = home.path() / "bin" / "xdg-open";
    // The script appends one line per call: the argument count, a bar, then the first argument.
    // The test can then check that exactly one address was passed, and how many times the opener
    // ran.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << opened_log().string() << "'\n";
    ::chmod(opener.c_str(), 0755);
  }

  kivtest::ProcessResult kiv(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& extra = {}) {
    kivtest::ProcessOptions options;
    // Each run gets the temporary home and config directory, and KIV_OPEN_BROWSER is removed from
    // the environment. The temporary bin directory goes first on PATH, so kiv finds the recording
    // xdg-open before any other.
    options.env = {{"HOME", home.path().string()},
                   {"KIV_CONFIG_DIR", (home.path() / "kiv").string()},
                   {"KIV_KEYSTORE", "file"},
                   {"KIV_PROXY_PORT", "9"},
                   {"KIV_PREFETCH", "0"},
                   {"KIV_AUTO_UPDATE", "0"},
                   {"KIV_OPEN_BROWSER", std::nullopt},
                   {"PATH", (home.path() / "bin").string() + ":" + std::string(std::getenv("PATH"))}};
    // Entries in extra replace the defaults above, as when a test sets KIV_OPEN_BROWSER to " 0 ".
    for (const auto& [k, v] : extra) options.env[k] = v;
    options.time_limit = 60s;
    return kivtest::run_process(KIV_BIN, args, options);
  }
  std::filesystem::path opened_log() const { return home.path() / "opened.log"; }

  // Pairs, then has the relay forget the device.
  void pair_and_remove() {
    // The web app address given here is the one the error report and the opened page must name
    // later.
    auto paired = kiv({"pair", code, "--relay", url, "--app", "https://web.example.test"});
    ASSERT_TRUE(e2e::exited_with(paired, 0));
    auto removed = kivtest::run_process(kivtest::find_program("curl"),
                                        {"-s", "-X", "POST", url + "/sim/devices/remove", "-d", "{}"});
    ASSERT_TRUE(e2e::exited_with(removed, 0));
  }

  kivtest::TempDir home;
  std::unique_ptr<kivtest::BackgroundProcess> sim;
  std::string url, code;
};

const std::string kRemoved =
    "kiv: device removed, pair again: this computer's Velmora device link was removed, because it went unused for 30 "
    "days or because it was removed in Account in the Velmora web app. Run `kiv unpair`, then pair again from Account "
    "> Set up a coding tool in the Velmora web app\n";

}  // namespace

TEST_F(RemovedDeviceE2e, ReportNamesTheWebAppAndThePageOpensOncePerDay) {
  pair_and_remove();
  // Both runs must exit 4 with the same report. The opener log must still hold a single line
  // afterwards, so the second run on the same day opens nothing.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto r = kiv({"token"});
    if (r.err.find("isn't available in this build") != std::string::npos) GTEST_SKIP() << "no `kiv token` yet";
    EXPECT_TRUE(e2e::exited_with(r, 4));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kRemoved + "kiv: Velmora web app: https://web.example.test/\n");
  }
  // The opener runs detached: its whole line is awaited (up to 30 s, for a loaded machine).
  for (int i = 0; i < 1500 && !read_file(opened_log()).ends_with('\n'); ++i) std::this_thread::sleep_for(20ms);
  // "1|" means the opener got one argument: the web app address with "#account" added.
  EXPECT_EQ(read_file(opened_log()), "1|https://web.example.test/#account\n");
  // The marker holds whole days since the epoch, seconds divided by 86400. For example, 1728000000
  // s gives "20000".
  EXPECT_EQ(read_file(home.path() / "kiv" / "web-app-opened"), std::to_string(std::time(nullptr) / 86400));
}

TEST_F(RemovedDeviceE2e, BrowserSwitchedOffOpensNothing) {
  pair_and_remove();
  // The value is padded with spaces, and the test expects it to still switch opening off.
  auto r = kiv({"token"}, {{"KIV_OPEN_BROWSER", " 0 "}});
  if (r.err.find("isn't available in this build") != std::string::npos) GTEST_SKIP() << "no `kiv token` yet";
  EXPECT_TRUE(e2e::exited_with(r, 4));
  // There is no line to wait for here, so a fixed 200 ms gives a detached opener time to write if
  // one had been started.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(opened_log()));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "kiv" / "web-app-opened"));
}
