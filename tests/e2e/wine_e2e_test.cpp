// kiv.exe, the Windows build, run under wine against kiv-sim on loopback:
// pairing, `kiv token` and the proxy it leaves running, a streamed request
// from this (Linux) side through that proxy, the Windows texts of `kiv status`
// and `kiv service`, the known folders a default run uses, `kiv update`
// replacing a copy of kiv.exe from the signed release folder, a foreground
// `kiv proxy` that forwards and then stops cleanly, stops at random moments of
// a proxy whose background tasks are at work, and a whole run on the
// Credential Manager: a proxy that hands over to its update by itself, then
// `kiv unpair`, after which nothing of the pairing is left; and, on the
// Credential Manager too, `kiv unpair` while the proxy fetches a credential.
//
// The Windows stage of scripts/test runs it after the Windows unit tests, as
//   build/tests/e2e/e2e_test --gtest_filter='WineE2e.*'
// with KIV_WINE_E2E_KIV=build-windows/src/kiv.exe, KIV_WINE_E2E_WINE=/usr/lib/wine/wine64
// and WINEPREFIX=build-windows/wineprefix (absolute paths).
// Without those programs every test is skipped. KIV_WINE_E2E_KIV=build/src/kiv
// and no launcher runs the same flows against the Linux kiv, with its texts.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "forward_fixture.h"
#include "unpair_during_fetch.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kivtest::ProcessResult;

// Every process a test starts carries this variable with the test's own
// folder as its value, so the processes it left behind can be found.
constexpr const char* kMarker = "KIV_WINE_E2E_RUN";

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The whole file, read in large blocks (the programs are megabytes); "" when it can't be read.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  char block[1 << 16];
  while (in.read(block, sizeof block) || in.gcount() > 0) bytes.append(block, static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The program under test: kiv.exe and the wine launcher, or the Linux kiv alone.
struct Target {
  std::string program = env_or_empty("KIV_WINE_E2E_KIV");
  std::string launcher = env_or_empty("KIV_WINE_E2E_WINE");
  fs::path prefix = env_or_empty("WINEPREFIX");

  bool windows() const { return !launcher.empty(); }
  // Why the tests can't run here, or "" when they can.
  std::string missing() const {
    if (program.empty()) return "KIV_WINE_E2E_KIV doesn't name kiv.exe (scripts/test's Windows stage sets it)";
    if (!fs::exists(program)) return program + " isn't built";
    if (windows() && ::access(launcher.c_str(), X_OK) != 0) return "the wine launcher " + launcher + " isn't there";
    return "";
  }
  // wine's server for the prefix, beside the launcher.
  std::string wineserver() const {
    const fs::path dir = fs::path(launcher).parent_path();
    return fs::exists(dir / "wineserver64") ? (dir / "wineserver64").string() : (dir / "wineserver").string();
  }
  // A path of this machine as the program sees it: under wine through the
  // drive Z:, which a prefix maps to the root.
  std::string path_text(const fs::path& path) const {
    if (!windows()) return path.string();
    std::string text = "Z:" + path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
  }
  std::string exe_name() const { return windows() ? "kiv.exe" : "kiv"; }
  std::string release_name() const {
    return windows() ? "kiv-x86_64-pc-windows-msvc.exe" : "kiv-x86_64-unknown-linux-gnu";
  }
};

// kiv-sim on loopback; `sim_args` add to its command line.
class Sim {
 public:
  explicit Sim(std::vector<std::string> sim_args = {}) {
    std::vector<std::string> args{"--port", "0"};
    args.insert(args.end(), sim_args.begin(), sim_args.end());
    process_ = std::make_unique<kivtest::BackgroundProcess>(KIV_SIM_BIN, args);
    for (;;) {
      auto line = process_->wait_for_line(20s);
      if (!line || *line == "ready") break;
      if (line->starts_with("url ")) url_ = line->substr(4);
      if (line->starts_with("pairing-code ")) code_ = line->substr(13);
    }
    if (!url_.empty()) port_ = static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
  }
  ~Sim() {
    if (port_ != 0) control("POST", "/sim/shutdown");
    process_->stop();
  }
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  std::string control(const std::string& method, const std::string& target, const std::string& json = "") {
    return e2e::http_call(port_, {method, target, {"content-type: application/json"}, json, {}}).body;
  }
  // How many requests the sim has seen on `path`.
  int count(const std::string& path) {
    const std::string counts = control("GET", "/sim/counts");
    const auto at = counts.find("\"" + path + "\":");
    return at == std::string::npos ? 0 : std::stoi(counts.substr(at + path.size() + 3));
  }
  const std::string& url() const { return url_; }
  const std::string& code() const { return code_; }

 private:
  std::unique_ptr<kivtest::BackgroundProcess> process_;
  std::string url_, code_;
  std::uint16_t port_ = 0;
};

// The marked processes of one test that run kiv (the wine ones included),
// from /proc. Ended ones whose parent hasn't reaped them have no environment.
std::vector<pid_t> kiv_processes_marked(const std::string& marker_value) {
  const std::string marker = std::string(kMarker) + "=" + marker_value;
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environment = read_bytes(entry.path() / "environ");
    bool marked = false;
    for (std::size_t at = 0; at < environment.size() && !marked;) {
      const std::size_t end = std::min(environment.find('\0', at), environment.size());
      marked = environment.compare(at, end - at, marker) == 0;
      at = end + 1;
    }
    if (marked && read_bytes(entry.path() / "cmdline").find("kiv") != std::string::npos) {
      found.push_back(std::stoi(name));
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

class WineE2e : public ::testing::Test {
 protected:
  // One wineserver for the suite: when none runs for the prefix yet, one is
  // started to stay up, and at the end it is stopped with every wine process
  // of the prefix, so none outlives the tests. One that already runs (the
  // test command's) is left alone.
  static void SetUpTestSuite() {
    const Target target;
    if (!target.missing().empty() || !target.windows() || target.prefix.empty()) return;
    const ProcessResult started =
        kivtest::run_process("/bin/sh", {"-c", "exec \"$0\" -p < /dev/null > /dev/null 2>&1", target.wineserver()});
    started_wineserver_ = started.exit_code == 0;
  }
  static void TearDownTestSuite() {
    if (!started_wineserver_) return;
    kivtest::run_process("/bin/sh", {"-c", "exec \"$0\" -k < /dev/null > /dev/null 2>&1", Target().wineserver()});
    started_wineserver_ = false;
  }

  void SetUp() override {
    if (const std::string missing = target.missing(); !missing.empty()) GTEST_SKIP() << missing;
    if (target.windows()) {
      ASSERT_FALSE(target.prefix.empty()) << "WINEPREFIX isn't set";
      ASSERT_TRUE(fs::is_directory(target.prefix / "drive_c")) << "no wine prefix at " << target.prefix;
      std::error_code ec;
      ASSERT_EQ(fs::read_symlink(target.prefix / "dosdevices" / "z:", ec), fs::path("/"))
          << "the prefix's drive Z: isn't the root folder";
    }
    options.env = {
        {kMarker, dir.path().string()},
        {"KIV_CONFIG_DIR", target.path_text(dir / "config")},
        {"KIV_KEYSTORE", "file"},
        {"KIV_PROXY_PORT", std::to_string(port)},
        {"KIV_OPEN_BROWSER", "0"},
        {"KIV_AUTO_UPDATE", "0"},
        {"KIV_PREFETCH", "0"},
        {"KIV_RELAY_URL", std::nullopt},
        {"KIV_API_URL", std::nullopt},
        {"HOME", (dir / "home").string()},
        {"XDG_CONFIG_HOME", (dir / "xdg").string()},
        {"http_proxy", std::nullopt},
        {"https_proxy", std::nullopt},
        {"HTTP_PROXY", std::nullopt},
        {"HTTPS_PROXY", std::nullopt},
        {"ALL_PROXY", std::nullopt},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"WINEDEBUG", "-all"},
        {"WINEDLLOVERRIDES", "mscoree,mshtml="},
    };
    fs::create_directories(dir / "home");
  }

  // Stops the proxy the test started, then waits for every kiv process of the
  // test to end; what is still there then is killed and counts as a failure.
  void TearDown() override {
    if (!key.empty()) e2e::http_call(port, {"POST", "/kiv/stop", {"authorization: Bearer " + key}, "", {}});
    std::vector<pid_t> left = kiv_processes_marked(dir.path().string());
    for (int i = 0; i < 400 && !left.empty(); ++i) {
      std::this_thread::sleep_for(25ms);
      left = kiv_processes_marked(dir.path().string());
    }
    for (pid_t pid : left) {
      ADD_FAILURE() << "process " << pid << " (" << read_bytes("/proc/" + std::to_string(pid) + "/cmdline")
                    << ") outlived the test";
      ::kill(pid, SIGKILL);
    }
    if (on_credential_manager_) delete_stored_credentials();
  }

  // The test's kiv keeps its secrets in the Credential Manager: what an
  // earlier run that broke off left there is deleted first, and what this
  // test leaves once its processes have ended.
  void use_credential_manager() {
    options.env["KIV_KEYSTORE"] = std::nullopt;
    delete_stored_credentials();
    on_credential_manager_ = true;
  }

  // Runs `program` (kiv.exe through wine, or the Linux kiv) with `args`.
  ProcessResult run(const fs::path& program, const std::vector<std::string>& args) {
    if (!target.windows()) return kivtest::run_process(program.string(), args, options);
    std::vector<std::string> wine_args{program.string()};
    wine_args.insert(wine_args.end(), args.begin(), args.end());
    return kivtest::run_process(target.launcher, wine_args, options);
  }
  ProcessResult kiv(const std::vector<std::string>& args) { return run(target.program, args); }
  // `run` with the program's standard error appended to `err_file`. Under
  // wine a detached proxy keeps the Unix standard error of the kiv that
  // started it, and hands it on to the proxy it starts after an update, so
  // what those proxies write lands in the file too (a pipe would lose it).
  ProcessResult run_logged(const fs::path& program, const std::vector<std::string>& args, const fs::path& err_file) {
    std::vector<std::string> shell_args{"-c", "err=$1; shift; exec \"$@\" 2>>\"$err\"", "sh", err_file.string()};
    if (target.windows()) shell_args.push_back(target.launcher);
    shell_args.push_back(program.string());
    shell_args.insert(shell_args.end(), args.begin(), args.end());
    return kivtest::run_process("/bin/sh", shell_args, options);
  }
  // `program` with `args`, left running (kiv.exe through wine).
  std::unique_ptr<kivtest::BackgroundProcess> start(const fs::path& program, const std::vector<std::string>& args) {
    if (!target.windows()) return std::make_unique<kivtest::BackgroundProcess>(program.string(), args, options);
    std::vector<std::string> wine_args{program.string()};
    wine_args.insert(wine_args.end(), args.begin(), args.end());
    return std::make_unique<kivtest::BackgroundProcess>(target.launcher, wine_args, options);
  }
  std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // The Credential Manager's entries of kiv's secrets in the prefix, as wine's
  // registry tool lists them: wine keeps each generic credential as the key
  // "Generic: {target}" under kCredentialKey, and kiv's targets are
  // "{secret}.velmora". Gives the secrets' names, sorted.
  std::vector<std::string> stored_credentials() {
    std::vector<std::string> names;
    for (const std::string& entry : credential_entries()) {
      names.push_back(entry.substr(kGeneric.size(), entry.size() - kGeneric.size() - kTargetEnd.size()));
    }
    return names;
  }
  void delete_stored_credentials() {
    for (const std::string& entry : credential_entries()) {
      const ProcessResult deleted = run("reg", {"delete", std::string(kCredentialKey) + "\\" + entry, "/f"});
      EXPECT_EQ(deleted.exit_code, 0) << entry << ": " << deleted.out << deleted.err;
    }
  }
  // Whether something answers HTTP on the proxy's port within `limit`.
  bool proxy_answers(std::chrono::milliseconds limit) {
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (e2e::http_call(port, {"GET", "/kiv/health", {}, "", {}}).status != 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The fingerprint in the proxy's health answer, or "" when none answers.
  std::string proxy_fingerprint() {
    const std::string body =
        e2e::http_call(port, {"GET", "/kiv/health", {"authorization: Bearer " + key}, "", {}}).body;
    const auto at = body.find("{\"kiv\":\"");
    if (at == std::string::npos) return "";
    return body.substr(at + 8, body.find('"', at + 8) - at - 8);
  }
  // A request to the proxy with the local key: a plain one, or one whose
  // answer the sim streams in `events` text deltas.
  e2e::HttpAnswer forward(int events = 0) {
    std::string body = R"({"model":"m","max_tokens":5)";
    body += events > 0 ? R"(,"stream":true})" : "}";
    return e2e::http_call(port, {"POST", "/v1/messages", {"x-api-key: " + key}, body, {}});
  }
  // Waits up to `limit` until `count` kiv processes of the test are left, and
  // gives those there are then.
  std::vector<pid_t> wait_for_kiv_processes(std::size_t count, std::chrono::milliseconds limit) {
    std::vector<pid_t> left = kiv_processes_marked(dir.path().string());
    for (const auto until = std::chrono::steady_clock::now() + limit;
         left.size() != count && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
      left = kiv_processes_marked(dir.path().string());
    }
    return left;
  }

  static constexpr const char* kCredentialKey = "HKEY_CURRENT_USER\\Software\\Wine\\Credential Manager";
  static constexpr std::string_view kGeneric = "Generic: ";
  static constexpr std::string_view kTargetEnd = ".velmora";
  // The keys below kCredentialKey that hold kiv's secrets.
  std::vector<std::string> credential_entries() {
    const ProcessResult listed = run("reg", {"query", kCredentialKey});
    std::vector<std::string> entries;
    std::istringstream lines(listed.out);
    const std::string parent = std::string(kCredentialKey) + "\\";
    for (std::string line; std::getline(lines, line);) {
      if (line.ends_with("\r")) line.pop_back();
      if (!line.starts_with(parent)) continue;
      std::string entry = line.substr(parent.size());
      if (entry.starts_with(kGeneric) && entry.ends_with(kTargetEnd)) entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  static inline bool started_wineserver_ = false;
  const Target target;
  kivtest::TempDir dir{"kiv-wine-e2e"};
  std::uint16_t port = kivtest::free_port();
  kivtest::ProcessOptions options;
  std::string key;  // the local key `kiv token` printed; the proxy is stopped with it
  bool on_credential_manager_ = false;
};

constexpr const char* kNextLine =
    "Next: `kiv setup <claude-code|codex|opencode|omp|hermes> --apply`, or `kiv setup other` for any other "
    "harness.\n";

// The device id in `kiv pair`'s first line, or "".
std::string paired_device(const std::string& out) {
  const std::string start = "Paired. Account acct_sim, device ";
  if (!out.starts_with(start)) return "";
  return out.substr(start.size(), out.find(".\n") - start.size());
}

TEST_F(WineE2e, PairsServesAStreamThroughItsProxyAndReports) {
  Sim sim;
  ASSERT_FALSE(sim.url().empty()) << "kiv-sim didn't start";

  const ProcessResult pair = kiv({"pair", sim.code(), "--relay", sim.url(), "--api", sim.url()});
  ASSERT_EQ(pair.exit_code, 0) << pair.out << pair.err;
  const std::string device = paired_device(pair.out);
  ASSERT_TRUE(device.starts_with("dev_")) << pair.out;
  EXPECT_EQ(pair.out, "Paired. Account acct_sim, device " + device + ".\n" + kNextLine);

  // `kiv token` prints the key and one line feed, and leaves its proxy running.
  const ProcessResult token = kiv({"token"});
  ASSERT_EQ(token.exit_code, 0) << token.err;
  ASSERT_TRUE(token.out.ends_with("\n")) << token.out;
  key = token.out.substr(0, token.out.size() - 1);
  EXPECT_EQ(key.size(), 53u) << token.out;
  EXPECT_TRUE(key.starts_with("kiv-local-")) << token.out;
  EXPECT_EQ(token.err.find("kiv:"), std::string::npos) << token.err;
  const std::vector<pid_t> proxy = kiv_processes_marked(dir.path().string());
  EXPECT_EQ(proxy.size(), 1u) << "the detached proxy isn't the one kiv process left";

  // A streamed answer from the model API, its events spread out by the sim,
  // reaches this side event by event, forwarded with the day's credential.
  sim.control("POST", "/sim/switch", R"({"path":"/v1/messages","events":4,"interval_ms":150})");
  const e2e::HttpAnswer answer = e2e::http_call(
      port, {"POST", "/v1/messages", {"x-api-key: " + key}, R"({"model":"m","max_tokens":5,"stream":true})", {}});
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.values("content-type"), (std::vector<std::string>{"text/event-stream"}));
  EXPECT_EQ(answer.values("x-kiv-proxy"), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(answer.complete) << answer.body;
  EXPECT_NE(answer.body.find("\"model\":\"m\""), std::string::npos) << answer.body;
  ASSERT_GE(answer.event_times.size(), 5u) << answer.body;
  int spaced = 0;
  for (std::size_t i = 1; i < answer.event_times.size(); ++i) {
    if (answer.event_times[i] - answer.event_times[i - 1] >= 100ms) ++spaced;
  }
  EXPECT_GE(spaced, 3) << "events were held back and sent together";
  EXPECT_NE(sim.control("GET", "/sim/last-request?path=/v1/messages").find(R"(["authorization","Bearer kiv1.)"),
            std::string::npos);

  // Another `kiv token` finds that proxy current: the same key, no new
  // credential, no other proxy.
  const int fetches = sim.count("/v1/credentials");
  const ProcessResult again = kiv({"token"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, token.out);
  EXPECT_EQ(sim.count("/v1/credentials"), fetches);
  EXPECT_EQ(kiv_processes_marked(dir.path().string()), proxy);

  const std::string service_line = target.windows() ? "not available on this OS" : "not installed";
  const ProcessResult status = kiv({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out,
            "Paired:     yes\n"
            "Account:    acct_sim\n"
            "Plan:       Agent (active)\n"
            "Device:     " +
                device +
                "\n"
                "Credential: yes, for today\n"
                "Relay:      " +
                sim.url() + "\nAPI:        " + sim.url() +
                "\n"
                "Pins:       none needed (plain HTTP test gateway; nothing is encrypted)\n"
                "Proxy:      running at " +
                proxy_url() + "\nService:    " + service_line + "\nKeystore:   file " +
                target.path_text(dir / "config" / "secrets.json") + " (KIV_KEYSTORE=file)\n");

  const ProcessResult service = kiv({"service", "status"});
  EXPECT_EQ(service.exit_code, 0) << service.err;
  EXPECT_EQ(service.out, "Service:    " + service_line + "\nProxy:      running at " + proxy_url() + "\n");
  if (target.windows()) {
    for (const char* command : {"install", "uninstall"}) {
      SCOPED_TRACE(command);
      const ProcessResult refused = kiv({"service", command});
      EXPECT_EQ(refused.exit_code, 1);
      EXPECT_EQ(refused.out, "");
      EXPECT_EQ(refused.err,
                "kiv: kiv can't run its proxy as a login service on this OS yet. Run `kiv token` once after you log "
                "in to start it, or set the tool up with `kiv token` as its key command\n");
    }
  }
}

// Without KIV_CONFIG_DIR the configuration goes to the roaming application
// data folder and the secrets file under the profile folder, both the wine
// prefix's own.
TEST_F(WineE2e, DefaultFoldersAreTheProfilesOwn) {
  if (!target.windows()) GTEST_SKIP() << "the known folders are those of a wine prefix";
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  const fs::path profile = target.prefix / "drive_c" / "users" / user->pw_name;
  ASSERT_TRUE(fs::is_directory(profile)) << profile;
  const fs::path config_dir = profile / "AppData" / "Roaming" / "kiv";
  const fs::path secrets_dir = profile / ".config" / "kiv";
  // The prefix is the Windows tests' own: the run's files go after it (and
  // an earlier run's before), .config too when nothing else is in it.
  struct Cleanup {
    fs::path config_dir, secrets_dir;
    void operator()() const {
      std::error_code ec;
      fs::remove_all(config_dir, ec);
      fs::remove_all(secrets_dir, ec);
      fs::remove(secrets_dir.parent_path(), ec);
    }
    ~Cleanup() { (*this)(); }
  } cleanup{config_dir, secrets_dir};
  cleanup();

  Sim sim;
  ASSERT_FALSE(sim.url().empty()) << "kiv-sim didn't start";
  options.env["KIV_CONFIG_DIR"] = std::nullopt;
  const ProcessResult pair = kiv({"pair", sim.code(), "--relay", sim.url(), "--api", sim.url()});
  ASSERT_EQ(pair.exit_code, 0) << pair.out << pair.err;
  const std::string config = read_bytes(config_dir / "config.json");
  EXPECT_NE(config.find("\"device_id\": \"" + paired_device(pair.out) + "\""), std::string::npos) << config;
  EXPECT_NE(read_bytes(secrets_dir / "secrets.json").find("\"device-key\""), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "config"));

  const ProcessResult status = kiv({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_TRUE(status.out.ends_with("\nKeystore:   file C:\\users\\" + std::string(user->pw_name) +
                                   "\\.config\\kiv\\secrets.json (KIV_KEYSTORE=file)\n"))
      << status.out;
}

// A word for sh, in single quotes.
std::string shell_word(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// What a terminal shows of the bytes wine's console wrote to it, on a line
// that was blank: a move of the cursor to the right (how the console draws a
// space at the end of a write) as spaces; its other escape sequences (the
// cursor hidden while it draws, a line erased) and carriage returns left out.
std::string terminal_text(std::string_view bytes) {
  std::string text;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const char c = bytes[at];
    if (c == '\r') continue;
    if (c != '\x1b') {
      text += c;
    } else if (at + 1 < bytes.size() && bytes[at + 1] == '[') {
      const std::size_t start = at + 2;
      for (at = start; at < bytes.size() && (bytes[at] < 0x40 || bytes[at] > 0x7e);) ++at;  // to the final byte
      if (at < bytes.size() && bytes[at] == 'C') {
        const std::string count(bytes.substr(start, at - start));
        text.append(count.empty() ? 1 : std::stoul(count), ' ');
      }
    } else if (at + 1 < bytes.size() && bytes[at + 1] == ']') {
      for (at += 2; at < bytes.size() && bytes[at] != '\a' && bytes[at] != '\x1b';) ++at;
      if (at < bytes.size() && bytes[at] == '\x1b') ++at;  // ESC backslash ends it too
    } else {
      ++at;
    }
  }
  return text;
}

// What kiv writes in a console window, for a user whose folder's name isn't
// ASCII: `kiv status` (the secrets file's path on standard output) and an
// error naming a file there (standard error). wine's cmd runs kiv.exe with
// the standard streams on a pseudo-terminal that script(1) makes, so the two
// share a real console, which wine draws on the terminal in UTF-8; the other
// stream goes to nul, so what shows is the one stream's. Each in the
// console's own code page and after `chcp 65001`: the whole text in the
// user's letters, never the UTF-8 bytes read in a code page one at a time.
TEST_F(WineE2e, AConsoleShowsTheUsersLetters) {
  if (!target.windows()) GTEST_SKIP() << "a console is Windows's";
  const std::string script = kivtest::find_program("script");
  if (::access(script.c_str(), X_OK) != 0) GTEST_SKIP() << "no script(1) to make a pseudo-terminal";
  const fs::path config = dir / "Пётр Ñúñez" / "config";
  fs::create_directories(config);
  options.env["KIV_CONFIG_DIR"] = target.path_text(config);
  options.env["LC_ALL"] = "C.UTF-8";  // the terminal's text, and wine's
  options.env["SHELL"] = "/bin/sh";   // what script(1) runs the command with
  options.cwd = fs::path(target.program).parent_path();
  const std::string status =
      "Paired:     no\nKeystore:   file " + target.path_text(config / "secrets.json") + " (KIV_KEYSTORE=file)\n";
  const std::string not_valid = "kiv: " + target.path_text(config / "config.json") +
                                " is not valid (EOF while parsing an object at line 1 column 1); run `kiv unpair` "
                                "and pair again\n";
  // Through a pipe, the UTF-8 bytes as ever.
  const ProcessResult piped = kiv({"status"});
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, status);

  struct Case {
    const char* name;
    std::vector<std::string> before;  // cmd's commands before kiv.exe's
    bool error;                       // config.json isn't JSON: the error on standard error
  };
  for (const Case& row :
       {Case{"the console's own code page, status", {}, false}, Case{"the console's own code page, error", {}, true},
        Case{"after chcp 65001, status", {"chcp", "65001", ">nul", "&"}, false},
        Case{"after chcp 65001, error", {"chcp", "65001", ">nul", "&"}, true}}) {
    SCOPED_TRACE(row.name);
    if (row.error) {
      write_bytes(config / "config.json", "{");
    } else {
      fs::remove(config / "config.json");
    }
    std::string command = "stty cols 400 rows 50; exec " + shell_word(target.launcher) + " cmd /c";
    for (const std::string& word : row.before) command += " " + shell_word(word);
    command += " kiv.exe status " + shell_word(row.error ? "1>nul" : "2>nul");
    const ProcessResult shown = kivtest::run_process(script, {"-qec", command, "/dev/null"}, options);
    const std::string text = terminal_text(shown.out);
    if (row.error) {
      EXPECT_EQ(shown.exit_code, 1) << text;
      EXPECT_NE(text.find(not_valid), std::string::npos) << text;
    } else {
      EXPECT_EQ(shown.exit_code, 0) << text;
      EXPECT_NE(text.find(status), std::string::npos) << text;
    }
  }
}

// `kiv update` run from a copy of the program replaces that copy, while it
// runs, with the newer release the sim signs, and keeps the old one beside it.
TEST_F(WineE2e, UpdateReplacesTheRunningCopyWithTheSignedRelease) {
  const std::string built = read_bytes(target.program);
  ASSERT_FALSE(built.empty());
  const fs::path served = dir / "served";
  write_bytes(served, built + "new release");  // bytes after the image: it still runs
  Sim sim({"--release-key", KIV_SOURCE_DIR "/tests/kiv-sim/release-test-key.pem", "--release-version", "0.1.6",
           "--release-exe", served.string(), "--release-name", target.release_name()});
  ASSERT_FALSE(sim.url().empty()) << "kiv-sim didn't start";

  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path exe = bin / target.exe_name();
  const std::string old_bytes = built + "old build";
  write_bytes(exe, old_bytes);
  fs::permissions(exe, fs::perms::owner_all);
  options.env["KIV_API_URL"] = sim.url();
  options.time_limit = 2min;  // a large download on a busy machine

  const ProcessResult update = run(exe, {"update"});
  ASSERT_EQ(update.exit_code, 0) << update.out << update.err;
  EXPECT_EQ(update.out, "Updated kiv from 0.1.5 to 0.1.6.\n");
  EXPECT_EQ(update.err, "");
  EXPECT_EQ(sim.count("/kiv/latest/" + target.release_name()), 1);
  EXPECT_TRUE(read_bytes(exe) == built + "new release") << "the copy wasn't replaced by the release";
  EXPECT_TRUE(read_bytes(bin / (target.exe_name() + ".old")) == old_bytes) << "the old copy wasn't kept";
  EXPECT_EQ(names_in(bin), (std::vector<std::string>{target.exe_name(), target.exe_name() + ".old"}));

  const ProcessResult version = run(exe, {"--version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, "kiv 0.1.5\n");
}

// The key `kiv proxy` made in the file store, read from the secrets file.
std::string stored_local_key(const fs::path& secrets) {
  const std::string text = read_bytes(secrets);
  const std::string field = "\"local-proxy-key\": \"";
  const auto at = text.find(field);
  if (at == std::string::npos) return "";
  return text.substr(at + field.size(), text.find('"', at + field.size()) - at - field.size());
}

// A proxy that forwarded holds pooled connections to the model API and the
// coroutines that served them; its stop must take all of them down before
// the runtime goes. `kiv proxy` in the foreground forwards a plain and a
// streamed answer, ends on /kiv/stop with status 0, and says nothing.
TEST_F(WineE2e, AForegroundProxyThatForwardedStopsCleanly) {
  Sim sim;
  ASSERT_FALSE(sim.url().empty()) << "kiv-sim didn't start";
  const ProcessResult pair = kiv({"pair", sim.code(), "--relay", sim.url(), "--api", sim.url()});
  ASSERT_EQ(pair.exit_code, 0) << pair.out << pair.err;

  const auto proxy = start(target.program, {"proxy"});
  ASSERT_TRUE(proxy_answers(30s)) << "the proxy didn't start: " << proxy->err();
  key = stored_local_key(dir / "config" / "secrets.json");
  ASSERT_EQ(key.size(), 53u);

  const e2e::HttpAnswer plain = forward();
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_TRUE(plain.complete);
  EXPECT_NE(plain.body.find("\"model\":\"m\""), std::string::npos) << plain.body;
  sim.control("POST", "/sim/switch", R"({"path":"/v1/messages","events":3,"interval_ms":50})");
  const e2e::HttpAnswer streamed = forward(3);
  EXPECT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ(streamed.values("content-type"), (std::vector<std::string>{"text/event-stream"}));
  EXPECT_TRUE(streamed.complete) << streamed.body;
  EXPECT_EQ(sim.count("/v1/messages"), 2);

  const e2e::HttpAnswer stop = e2e::http_call(port, {"POST", "/kiv/stop", {"authorization: Bearer " + key}, "", {}});
  EXPECT_EQ(stop.status, 204);
  const std::optional<ProcessResult> ended = proxy->wait(30s);
  ASSERT_TRUE(ended) << "the proxy didn't end after its stop";
  key.clear();
  EXPECT_EQ(ended->signal, 0);
  EXPECT_EQ(ended->exit_code, 0) << ended->err;
  EXPECT_EQ(ended->err, "");
  EXPECT_EQ(ended->out, "");
}

// Stops at random moments of a foreground proxy's life, with the prefetch on
// and the update watcher's check running every millisecond: right after the
// start (the prefetch reading the stored plan), while a request is forwarded,
// while a check runs. Every stop ends it with status 0 and nothing on
// standard error.
TEST_F(WineE2e, StopsAtRandomMomentsEndTheProxyCleanly) {
  Sim sim;
  ASSERT_FALSE(sim.url().empty()) << "kiv-sim didn't start";
  const ProcessResult pair = kiv({"pair", sim.code(), "--relay", sim.url(), "--api", sim.url()});
  ASSERT_EQ(pair.exit_code, 0) << pair.out << pair.err;
  options.env["KIV_PREFETCH"] = std::nullopt;
  // The daily check itself runs (it reads update.json; the first one asks the
  // sim for a release, which it hasn't).
  options.env["KIV_AUTO_UPDATE"] = std::nullopt;
  options.env["KIV_TEST_UPDATE_CHECK_MS"] = "1";
  std::mt19937 random(std::random_device{}());
  for (int run = 0; run < 8; ++run) {
    const auto pause = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random));
    const bool with_request = run % 2 == 1;
    SCOPED_TRACE("run " + std::to_string(run) + ": stop after " + std::to_string(pause.count()) + " ms" +
                 (with_request ? ", a request in flight" : ""));
    const auto proxy = start(target.program, {"proxy"});
    ASSERT_TRUE(proxy_answers(30s)) << "the proxy didn't start: " << proxy->err();
    if (key.empty()) key = stored_local_key(dir / "config" / "secrets.json");
    std::future<e2e::HttpAnswer> forwarded;
    if (with_request) forwarded = std::async(std::launch::async, [this] { return forward(); });
    std::this_thread::sleep_for(pause);
    e2e::http_call(port, {"POST", "/kiv/stop", {"authorization: Bearer " + key}, "", {}});
    const std::optional<ProcessResult> ended = proxy->wait(30s);
    ASSERT_TRUE(ended) << "the proxy didn't end after its stop";
    EXPECT_EQ(ended->signal, 0);
    EXPECT_EQ(ended->exit_code, 0) << ended->err;
    EXPECT_EQ(ended->err, "");
    EXPECT_EQ(ended->out, "");
    if (forwarded.valid()) {
      // Sent before the stop, or refused by a listener already closed.
      const e2e::HttpAnswer answer = forwarded.get();
      if (answer.status != 0) {
        EXPECT_EQ(answer.status, 200) << answer.body;
      }
    }
  }
  key.clear();
}

// A whole run on the Credential Manager, from a copy of kiv.exe: pairing,
// `kiv token` and a forwarded request; `kiv update` replaces the copy, the
// proxy sees it and hands over to the new executable by itself, whose proxy
// serves the next request and which the next `kiv token` finds current;
// `kiv unpair` then stops it and removes every secret and file of the
// pairing. The proxies' standard error stays empty throughout.
TEST_F(WineE2e, OnTheCredentialManagerAProxyHandsOverToItsUpdateAndUnpairingLeavesNothing) {
  if (!target.windows()) GTEST_SKIP() << "the Credential Manager is Windows's";
  use_credential_manager();

  const std::string built = read_bytes(target.program);
  ASSERT_FALSE(built.empty());
  const fs::path served = dir / "served";
  write_bytes(served, built + "new release");
  Sim sim({"--release-key", KIV_SOURCE_DIR "/tests/kiv-sim/release-test-key.pem", "--release-version", "0.1.6",
           "--release-exe", served.string(), "--release-name", target.release_name()});
  ASSERT_FALSE(sim.url().empty()) << "kiv-sim didn't start";
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path exe = bin / target.exe_name();
  write_bytes(exe, built + "old build");
  fs::permissions(exe, fs::perms::owner_all);
  options.env["KIV_API_URL"] = sim.url();
  options.env["KIV_TEST_UPDATE_CHECK_MS"] = "200";
  options.env["KIV_TEST_UPDATE_DRAIN_MS"] = "100";
  options.time_limit = 2min;  // the update's large download on a busy machine
  const fs::path errors = dir / "stderr";

  const ProcessResult pair = run_logged(exe, {"pair", sim.code(), "--relay", sim.url(), "--api", sim.url()}, errors);
  ASSERT_EQ(pair.exit_code, 0) << pair.out << read_bytes(errors);
  const ProcessResult token = run_logged(exe, {"token"}, errors);
  ASSERT_EQ(token.exit_code, 0) << read_bytes(errors);
  key = token.out.substr(0, token.out.size() - 1);
  ASSERT_EQ(key.size(), 53u) << token.out;
  EXPECT_EQ(stored_credentials(), (std::vector<std::string>{"day-credential", "device-key", "local-proxy-key"}));
  const std::vector<pid_t> old_proxy = kiv_processes_marked(dir.path().string());
  EXPECT_EQ(old_proxy.size(), 1u);
  const std::string old_fingerprint = proxy_fingerprint();
  ASSERT_EQ(old_fingerprint.size(), 64u);
  const e2e::HttpAnswer before = forward();
  EXPECT_EQ(before.status, 200) << before.body;
  EXPECT_TRUE(before.complete);

  const ProcessResult update = run_logged(exe, {"update"}, errors);
  ASSERT_EQ(update.exit_code, 0) << update.out << read_bytes(errors);
  EXPECT_EQ(update.out, "Updated kiv from 0.1.5 to 0.1.6.\n");
  ASSERT_TRUE(read_bytes(exe) == built + "new release") << "the copy wasn't replaced by the release";

  // The old proxy, idle, stops and starts the new executable's proxy, which
  // answers with the new executable's fingerprint.
  std::string new_fingerprint;
  for (const auto until = std::chrono::steady_clock::now() + 45s; std::chrono::steady_clock::now() < until;) {
    new_fingerprint = proxy_fingerprint();
    if (!new_fingerprint.empty() && new_fingerprint != old_fingerprint) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(new_fingerprint.size(), 64u) << "no proxy after the hand-over; standard error: " << read_bytes(errors);
  ASSERT_NE(new_fingerprint, old_fingerprint) << "the old proxy didn't hand over";
  const std::vector<pid_t> new_proxy = wait_for_kiv_processes(1, 10s);
  ASSERT_EQ(new_proxy.size(), 1u) << "the old proxy is still there beside the new one";
  EXPECT_NE(new_proxy, old_proxy);
  sim.control("POST", "/sim/switch", R"({"path":"/v1/messages","events":3,"interval_ms":50})");
  const e2e::HttpAnswer after = forward(3);
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_TRUE(after.complete) << after.body;

  // The new executable's `kiv token` finds its proxy current and removes the
  // old executable, which nothing runs any more.
  const ProcessResult again = run_logged(exe, {"token"}, errors);
  EXPECT_EQ(again.exit_code, 0) << read_bytes(errors);
  EXPECT_EQ(again.out, token.out);
  EXPECT_EQ(proxy_fingerprint(), new_fingerprint);
  EXPECT_EQ(kiv_processes_marked(dir.path().string()), new_proxy);
  EXPECT_EQ(names_in(bin), std::vector<std::string>{target.exe_name()});

  const ProcessResult unpair = run_logged(exe, {"unpair"}, errors);
  EXPECT_EQ(unpair.exit_code, 0) << read_bytes(errors);
  EXPECT_EQ(unpair.out,
            "Removed this device from your account.\n"
            "Deleted the device key, the cached credential and the config from this machine.\n");
  EXPECT_EQ(wait_for_kiv_processes(0, 10s), std::vector<pid_t>{}) << "unpairing didn't stop the proxy";
  key.clear();
  EXPECT_EQ(stored_credentials(), std::vector<std::string>{});
  // The update schedule isn't part of the pairing and stays.
  EXPECT_EQ(names_in(dir / "config"), std::vector<std::string>{"update.json"});
  EXPECT_EQ(read_bytes(errors), "");
  const ProcessResult unpaired = run(exe, {"unpair"});
  EXPECT_EQ(unpaired.exit_code, 0) << unpaired.err;
  EXPECT_EQ(unpaired.out, "Not paired; nothing to remove.\n");
}

// `kiv unpair` while the proxy fetches a credential, on the Credential
// Manager (unpair_during_fetch.h): once the old proxy has ended nothing of
// its pairing is left, and a pairing made right after holds its own key alone.
TEST_F(WineE2e, OnTheCredentialManagerAFetchDuringUnpairingStoresNothing) {
  if (!target.windows()) GTEST_SKIP() << "the Credential Manager is Windows's";
  use_credential_manager();
  const fs::path errors = dir / "stderr";
  for (const bool pair_again : {false, true}) {
    SCOPED_TRACE(pair_again ? "paired again right after" : "unpaired");
    Sim sim;
    ASSERT_FALSE(sim.url().empty()) << "kiv-sim didn't start";
    const auto logged = [&](const std::vector<std::string>& args) { return run_logged(target.program, args, errors); };
    ASSERT_TRUE(e2e::exited_with(logged({"pair", sim.code(), "--relay", sim.url(), "--api", sim.url()}), 0));
    const ProcessResult token = logged({"token"});
    ASSERT_TRUE(e2e::exited_with(token, 0)) << read_bytes(errors);
    key = token.out.substr(0, token.out.size() - 1);
    const e2e::UnpairDuringFetch sides{
        logged,
        [&](const std::string& method, const std::string& request_target, const std::string& json) {
          return sim.control(method, request_target, json);
        },
        [&](const std::string& path) { return sim.count(path); },
        [&] { return forward(); },
        [&] { return wait_for_kiv_processes(0, 30s).empty(); },
        [&] { return stored_credentials(); },
        sim.url(),
        8s,
    };
    e2e::unpair_during_a_fetch(sides, pair_again);
    key.clear();
  }
}

}  // namespace
