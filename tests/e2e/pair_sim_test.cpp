// `kiv pair` as a new user runs it, against kiv-sim: a good code, a used code,
// a relay that is down, a relay whose certificate kiv doesn't trust, and a
// save that fails after the relay registered the device.
#include <gtest/gtest.h>

#include <fstream>

#include "exit_status.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The hint printed after a successful pair; the first test requires stdout to end with it.
const std::string kNext =
    "Next: `kiv setup <claude-code|codex|opencode|omp|hermes> --apply`, or `kiv setup other` for any other harness.\n";

// Reads the whole file as bytes. A file that can't be opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A running kiv-sim and its start-up lines.
struct Sim {
  std::unique_ptr<kivtest::BackgroundProcess> process;
  std::map<std::string, std::string> lines;

  // Port 0 leaves the port to kiv-sim; extra flags follow it. The constructor returns at "ready",
  // or when no line comes within 60 s.
  explicit Sim(std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {"--port", "0"};
    args.insert(args.end(), flags.begin(), flags.end());
    process = std::make_unique<kivtest::BackgroundProcess>(KIV_SIM_BIN, args);
    while (auto line = process->wait_for_line(60s)) {
      if (*line == "ready") return;
      auto space = line->find(' ');
      if (space != std::string::npos) lines[line->substr(0, space)] = line->substr(space + 1);
    }
  }
  // at() throws if kiv-sim printed no such line before "ready".
  std::string url() const { return lines.at("url"); }
  // Under TLS, the "url-plain" address lets curl, which doesn't know the test CA, still read
  // kiv-sim's state and counts.
  std::string control_url() const { return lines.count("url-plain") ? lines.at("url-plain") : url(); }
  std::string code() const { return lines.at("pairing-code"); }
  std::string get(const std::string& path) const {
    return kivtest::run_process(kivtest::find_program("curl"), {"-s", control_url() + path}).out;
  }
};

class PairE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(KIV_SIM_BIN)) GTEST_SKIP() << "kiv-sim is not built";
  }
  // A fresh home with no configuration: the XDG folders as a new user has them.
  kivtest::ProcessResult kiv(const std::vector<std::string>& args) {
    // A clean environment: the keystore is a file, the relay address comes only from --relay, and
    // the other addresses come from kiv's defaults.
    kivtest::ProcessOptions options;
    options.env = {{"HOME", home.path().string()},   {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
                   {"KIV_CONFIG_DIR", std::nullopt}, {"KIV_KEYSTORE", "file"},
                   {"KIV_RELAY_URL", std::nullopt},  {"KIV_API_URL", std::nullopt},
                   {"KIV_APP_URL", std::nullopt},    {"NO_COLOR", "1"}};
    options.time_limit = 60s;
    return kivtest::run_process(KIV_BIN, args, options);
  }
  std::filesystem::path config_dir() const { return home.path() / ".config" / "kiv"; }

  kivtest::TempDir home;
};

}  // namespace

TEST_F(PairE2e, GoodCodePairsAndAUsedCodeFails) {
  Sim sim;
  // Puts a dash after the fourth character, as a user might type it ("ABCDEFGH" becomes
  // "ABCD-EFGH"). The relay URL also gets a trailing slash.
  std::string typed = sim.code().substr(0, 4) + "-" + sim.code().substr(4);
  auto first = kiv({"pair", typed, "--relay", sim.url() + "/"});
  EXPECT_TRUE(e2e::exited_with(first, 0));
  const std::string prefix = "Paired. Account acct_sim, device dev_";
  EXPECT_TRUE(first.out.starts_with(prefix)) << first.out;
  EXPECT_TRUE(first.out.ends_with(".\n" + kNext)) << first.out;
  EXPECT_EQ(first.err, "warning: KIV_KEYSTORE=file: the device key is stored unencrypted in " +
                           (config_dir() / "secrets.json").string() + " (mode 0600)\n");
  // The start is prefix.size() - 4, the start of "dev_". The length reaches the first ".\n". For
  // "…device dev_x1.\n…" this gives "dev_x1".
  std::string device_id = first.out.substr(prefix.size() - 4, first.out.find(".\n") - prefix.size() + 4);

  // The saved relay_url has no trailing slash, although one was typed. The API and app addresses
  // are kiv's defaults.
  std::string config = read_file(config_dir() / "config.json");
  EXPECT_EQ(config, "{\n  \"relay_url\": \"" + sim.url() +
                        "\",\n  \"api_url\": \"https://api.velmora.com\",\n  \"app_url\": \"https://app.velmora.com\","
                        "\n  \"device_id\": \"" +
                        device_id + "\",\n  \"account_id\": \"acct_sim\"\n}\n");
  std::string secrets = read_file(config_dir() / "secrets.json");
  EXPECT_NE(secrets.find("\"device-key\": \""), std::string::npos) << secrets;
  EXPECT_NE(sim.get("/sim/state").find(device_id), std::string::npos);

  // The code is used up: a second computer can't pair with it.
  std::filesystem::remove_all(home.path() / ".config");
  // With the configuration removed, this run is a new computer: same code, no dash, no trailing
  // slash.
  auto again = kiv({"pair", sim.code(), "--relay", sim.url()});
  EXPECT_TRUE(e2e::exited_with(again, 1));
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(again.err.starts_with("kiv: pairing failed: ")) << again.err;
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "config.json"));
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "secrets.json"));
}

TEST_F(PairE2e, RelayDownIsUnreachableWithStatusFive) {
  // The URL of a kiv-sim that has already been destroyed; pairing against it is expected to get
  // "Connection refused".
  std::string closed;
  {
    Sim sim;
    closed = sim.url();
  }
  auto r = kiv({"pair", "ABCDEFGH", "--relay", closed});
  EXPECT_TRUE(e2e::exited_with(r, 5));
  EXPECT_EQ(r.err, "kiv: relay unreachable: couldn't connect to " + closed +
                       " (Connection refused). Check your connection and try again\n");
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "config.json"));
}

TEST_F(PairE2e, UntrustedCertificateSendsNothing) {
  // A test CA and a server certificate for 127.0.0.1 that the built-in roots don't know.
  auto dir = home.path() / "tls";
  std::filesystem::create_directories(dir);
  auto openssl = [&](std::vector<std::string> args) {
    auto r = kivtest::run_process(kivtest::find_program("openssl"), args);
    ASSERT_TRUE(e2e::exited_with(r, 0));
  };
  auto p = [&](const char* name) { return (dir / name).string(); };
  // A self-signed CA with a P-256 key, valid one day, that kiv's built-in roots don't include.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=kiv test CA",
           "-days", "1", "-keyout", p("ca.key"), "-out", p("ca.pem")});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
           p("server.key"), "-out", p("server.csr")});
  std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  openssl({"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
           "-days", "1", "-extfile", p("ext.cnf"), "-out", p("server.pem")});
  // "--plain-port" opens the plain listener that control_url uses to read the counts.
  Sim sim({"--tls-cert", p("server.pem"), "--tls-key", p("server.key"), "--plain-port", "0"});
  ASSERT_TRUE(sim.url().starts_with("https://")) << sim.url();

  auto r = kiv({"pair", sim.code(), "--relay", sim.url()});
  EXPECT_TRUE(e2e::exited_with(r, 1));
  const std::string head = "kiv: the relay at " + sim.url() + " showed a certificate kiv doesn't trust (";
  const std::string tail = "), so kiv sent nothing. Check the relay address, and your network\n";
  EXPECT_TRUE(r.err.starts_with(head)) << r.err;
  EXPECT_TRUE(r.err.ends_with(tail)) << r.err;
  // No /v1/pair in the counts: kiv stopped at the handshake and sent no request.
  EXPECT_EQ(sim.get("/sim/counts").find("/v1/pair"), std::string::npos) << sim.get("/sim/counts");
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "config.json"));
}

TEST_F(PairE2e, FailedSaveRemovesTheDeviceOnTheRelayAndTheKey) {
  Sim sim;
  // The configuration folder is a dangling link: nothing to read, but it can't be created.
  // The secrets file lives in ~/.config/kiv, which is another folder here.
  std::filesystem::create_directories(home.path() / "xdg");
  // The target of xdg/kiv doesn't exist, so the configuration folder can't be created there.
  std::filesystem::create_symlink(home.path() / "nowhere" / "kiv", home.path() / "xdg" / "kiv");
  kivtest::ProcessOptions options;
  options.env = {{"HOME", home.path().string()},
                 {"XDG_CONFIG_HOME", (home.path() / "xdg").string()},
                 {"KIV_CONFIG_DIR", std::nullopt},
                 {"KIV_KEYSTORE", "file"}};
  auto r = kivtest::run_process(KIV_BIN, {"pair", sim.code(), "--relay", sim.url()}, options);
  EXPECT_TRUE(e2e::exited_with(r, 1));
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("kiv: couldn't create " + (home.path() / "xdg" / "kiv").string() + ": "), std::string::npos)
      << r.err;
  std::string state = sim.get("/sim/state");
  // The device was registered, then removed again: at least one device shows "removed":true and
  // none shows "removed":false.
  EXPECT_NE(state.find("\"removed\":true"), std::string::npos) << state;
  EXPECT_EQ(state.find("\"removed\":false"), std::string::npos) << state;
  // The key was stored, then deleted again: the secrets file went with its last secret.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".config" / "kiv" / "secrets.json"));
}
