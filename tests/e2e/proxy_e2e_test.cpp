// `kiv proxy` as a process: refusals before binding, the port as the lock
// between proxies, a stop (or SIGTERM, SIGINT) while an answer is still being
// read, and many idle connections under a low open-files limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "forward_fixture.h"

namespace {

int connect_to(std::uint16_t port) { return kivtest::connect_loopback(port, std::chrono::seconds(10)); }

// Waits (up to 30 s, for a loaded machine) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

// A streamed request whose `begun` is set once the first bytes of the body arrive.
e2e::HttpRequest stream_request(std::atomic<bool>& begun) {
  return {
      "POST", "/v1/messages", {}, R"({"model":"m","max_tokens":5,"stream":true})", [&begun](const std::string& so_far) {
        if (!so_far.empty()) begun = true;
        return true;
      }};
}

void send_all(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::string read_to_end(int fd) {
  std::string all;
  char chunk[4096];
  ssize_t n;
  while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) all.append(chunk, static_cast<std::size_t>(n));
  return all;
}

bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    const int fd = connect_to(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A connection whose connect and reads each give up after 10 s, or -1. (A
// busy listener may drop a connect's first SYN; it is sent again after 1 s.)
int connect_within_10s(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class ProxyProcessTest : public ::testing::Test {
 protected:
  ProxyProcessTest() : port_(kivtest::free_port()) {
    options_.env["HOME"] = home_.path().string();
    options_.env["KIV_CONFIG_DIR"] = (home_.path() / "kiv").string();
    options_.env["KIV_KEYSTORE"] = "file";
    options_.env["KIV_PROXY_PORT"] = std::to_string(port_);
    options_.env["KIV_PREFETCH"] = std::nullopt;  // the prefetch on, as users have it
    options_.env["XDG_CONFIG_HOME"] = std::nullopt;
    options_.time_limit = std::chrono::seconds(20);
  }

  void write_config(const std::string& api_url) {
    std::filesystem::create_directories(home_.path() / "kiv");
    std::ofstream(home_.path() / "kiv" / "config.json")
        << "{\n  \"relay_url\": \"http://127.0.0.1:9\",\n  \"api_url\": \"" << api_url
        << "\",\n  \"device_id\": \"dev_e2e\",\n  \"account_id\": \"acct_e2e\"\n}\n";
  }

  // A stored local key, so that the proxy creates none (and warns of nothing).
  void write_local_key() {
    const auto path = home_.path() / "kiv" / "secrets.json";
    std::ofstream(path) << "{\n  \"local-proxy-key\": \"" << local_key() << "\"\n}";
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  static std::string local_key() { return "kiv-local-e2eAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"; }

  std::string request(const std::string& method, const std::string& path, const std::string& extra = "") {
    return method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nauthorization: Bearer " + local_key() + "\r\n" + extra + "\r\n";
  }

  kivtest::TempDir home_;
  std::uint16_t port_;
  kivtest::ProcessOptions options_;
};

TEST_F(ProxyProcessTest, WithoutPairingIsNotPairedAndBindsNothing) {
  const auto result = kivtest::run_process(KIV_BIN, {"proxy"}, options_);
  EXPECT_TRUE(e2e::exited_with(result, 2));
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("kiv: ")) << result.err;
  EXPECT_LT(connect_to(port_), 0);
}

TEST_F(ProxyProcessTest, ModelApiAddressWithAnotherSchemeIsMisconfigured) {
  write_config("ftp://api.example.com");
  const auto result = kivtest::run_process(KIV_BIN, {"proxy"}, options_);
  EXPECT_TRUE(e2e::exited_with(result, 1));
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("the model API URL ftp://api.example.com must start with https://"), std::string::npos)
      << result.err;
  EXPECT_LT(connect_to(port_), 0);
}

TEST_F(ProxyProcessTest, SecondProxyOnThePortExitsQuietlyAndStopWaitsForTheAnswerInFlight) {
  write_config("http://127.0.0.1:9");
  write_local_key();
  kivtest::BackgroundProcess first(KIV_BIN, {"proxy"}, options_);
  ASSERT_TRUE(wait_listening(port_));

  const auto second = kivtest::run_process(KIV_BIN, {"proxy"}, options_);
  EXPECT_TRUE(e2e::exited_with(second, 0));
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");

  // An answer still being received: its body is half sent when the stop comes.
  const int busy = connect_to(port_);
  ASSERT_GE(busy, 0);
  send_all(busy, request("PUT", "/kiv/elsewhere", "content-length: 8\r\n") + "half");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int stopper = connect_to(port_);
  ASSERT_GE(stopper, 0);
  send_all(stopper, request("POST", "/kiv/stop", "content-length: 0\r\n"));
  ::shutdown(stopper, SHUT_WR);
  EXPECT_TRUE(read_to_end(stopper).starts_with("HTTP/1.1 204 No Content\r\n"));
  ::close(stopper);

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(first.running()) << "stopped before the answer in flight was done";
  send_all(busy, "more");
  const std::string answer = read_to_end(busy);
  ::close(busy);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << answer;

  const auto end = first.wait(std::chrono::seconds(10));
  ASSERT_TRUE(end);
  EXPECT_TRUE(e2e::exited_with(end, 0));
  EXPECT_EQ(end->out, "");
  EXPECT_EQ(end->err, "");
}

// Started under the common soft limit of 1,024 open files, the proxy raises
// its own: 1,100 idle connections still leave it free to answer.
TEST_F(ProxyProcessTest, ManyIdleConnectionsUnderASoftLimitOf1024StillLeaveItAnswering) {
  constexpr int kIdle = 1100;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 2 * kIdle) GTEST_SKIP() << "the hard limit on open files is below " << 2 * kIdle;
  if (own.rlim_cur < 2 * kIdle) {
    own.rlim_cur = 2 * kIdle;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  write_config("http://127.0.0.1:9");
  write_local_key();
  kivtest::BackgroundProcess proxy("/bin/sh", {"-c", "ulimit -Sn 1024 && exec \"$0\" proxy", KIV_BIN}, options_);
  ASSERT_TRUE(wait_listening(port_));

  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = connect_within_10s(port_);
    if (fd < 0) break;
    idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), static_cast<std::size_t>(kIdle));
  const int fd = connect_within_10s(port_);
  ASSERT_GE(fd, 0);
  send_all(fd, request("GET", "/kiv/health", "connection: close\r\n"));
  const std::string answer = read_to_end(fd);
  ::close(fd);
  for (const int open : idle) ::close(open);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}

// A service manager's stop (SIGTERM) or Ctrl-C (SIGINT) while a streamed
// answer is coming from the model API: the listener closes at once, the stream
// is sent to its end, then the proxy exits 0 and quietly.
TEST(ProxySignalStopTest, StreamInFlightIsCompletedBeforeTheProxyExits) {
  using namespace std::chrono_literals;
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    e2e::SimComputer computer;
    ASSERT_TRUE(computer.pair());
    kivtest::BackgroundProcess proxy(KIV_BIN, {"proxy"}, computer.options());
    ASSERT_TRUE(wait_listening(computer.port()));
    const auto token = computer.token();
    ASSERT_TRUE(e2e::exited_with(token, 0));
    // Paced so the stream is still coming for seconds after its first event.
    computer.sim("POST", "/sim/switch", R"({"path":"/v1/messages","events":4,"interval_ms":1000})");

    std::atomic<bool> begun{false};
    auto streamed = std::async(std::launch::async, [&] { return computer.proxy(stream_request(begun)); });
    ASSERT_TRUE(eventually([&] { return begun.load(); })) << "the stream didn't start";
    ASSERT_EQ(::kill(proxy.pid(), signal), 0);
    EXPECT_TRUE(eventually([&] {
      const int late = connect_to(computer.port());
      if (late >= 0) ::close(late);
      return late < 0;
    })) << "still accepting connections after the signal";
    EXPECT_EQ(streamed.wait_for(0s), std::future_status::timeout) << "the listener stayed open until the stream ended";

    const e2e::HttpAnswer answer = streamed.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.complete) << "the stream was cut by the signal";
    EXPECT_GE(answer.event_times.size(), 5u);
    const auto end = proxy.wait(std::chrono::seconds(10));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->signal, 0);
    EXPECT_TRUE(e2e::exited_with(end, 0));
    EXPECT_EQ(end->out, "");
    EXPECT_EQ(end->err, "");
  }
}

// A stop that arrives while a streamed answer is still coming from the model
// API: the stream is sent to its end, then the proxy exits 0 and quietly.
TEST(ProxyStreamStopTest, StreamInFlightIsCompletedBeforeTheProxyExits) {
  using namespace std::chrono_literals;
  e2e::SimComputer computer;
  ASSERT_TRUE(computer.pair());
  kivtest::BackgroundProcess proxy(KIV_BIN, {"proxy"}, computer.options());
  ASSERT_TRUE(wait_listening(computer.port()));
  // The proxy that runs is the one `kiv token` would start, so it only prints the key.
  const auto token = computer.token();
  ASSERT_TRUE(e2e::exited_with(token, 0));
  ASSERT_TRUE(proxy.running()) << "kiv token replaced the proxy under test";
  computer.sim("POST", "/sim/switch", R"({"path":"/v1/messages","events":4,"interval_ms":200})");

  std::atomic<bool> begun{false};
  auto streamed = std::async(std::launch::async, [&] { return computer.proxy(stream_request(begun)); });
  ASSERT_TRUE(eventually([&] { return begun.load(); })) << "the stream didn't start";
  const auto stop =
      e2e::http_call(computer.port(), {"POST", "/kiv/stop", {"authorization: Bearer " + computer.key()}, "", {}});
  EXPECT_EQ(stop.status, 204);

  const e2e::HttpAnswer answer = streamed.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.complete) << "the stream was cut by the stop";
  EXPECT_GE(answer.event_times.size(), 5u);
  const auto end = proxy.wait(std::chrono::seconds(10));
  ASSERT_TRUE(end);
  EXPECT_TRUE(e2e::exited_with(end, 0));
  EXPECT_EQ(end->out, "");
  EXPECT_EQ(end->err, "");
}

}  // namespace

// Stops at random moments of a proxy's life, with the prefetch on and the
// update watcher's check running every millisecond: right after the start
// (the prefetch reading the stored plan), while a request is forwarded, while
// a check runs. Every stop ends the process with status 0 and nothing on
// standard error.
TEST(ProxyRandomStopTest, EveryStopEndsTheProcessCleanly) {
  using namespace std::chrono_literals;
  e2e::SimComputer computer;
  ASSERT_TRUE(computer.pair());
  // `kiv token` fetches the day's credential and leaves a proxy running: that one goes first.
  ASSERT_TRUE(e2e::exited_with(computer.token(), 0));
  const e2e::HttpRequest stop{"POST", "/kiv/stop", {"authorization: Bearer " + computer.key()}, "", {}};
  e2e::http_call(computer.port(), stop);
  ASSERT_TRUE(eventually([&] {
    const int late = connect_to(computer.port());
    if (late >= 0) ::close(late);
    return late < 0;
  }));
  computer.options().env["KIV_TEST_UPDATE_CHECK_MS"] = "1";
  std::mt19937 random(std::random_device{}());
  for (int run = 0; run < 10; ++run) {
    const auto pause = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random));
    const bool with_request = run % 2 == 1;
    SCOPED_TRACE("run " + std::to_string(run) + ": stop after " + std::to_string(pause.count()) + " ms" +
                 (with_request ? ", a request in flight" : ""));
    kivtest::BackgroundProcess proxy(KIV_BIN, {"proxy"}, computer.options());
    ASSERT_TRUE(wait_listening(computer.port()));
    std::future<e2e::HttpAnswer> forwarded;
    if (with_request) {
      forwarded = std::async(std::launch::async, [&] {
        return computer.proxy({"POST", "/v1/messages", {}, R"({"model":"m","max_tokens":5})", {}});
      });
    }
    std::this_thread::sleep_for(pause);
    e2e::http_call(computer.port(), stop);
    const auto end = proxy.wait(20s);
    ASSERT_TRUE(end) << "the proxy didn't stop";
    EXPECT_EQ(end->signal, 0);
    EXPECT_TRUE(e2e::exited_with(end, 0));
    EXPECT_EQ(end->out, "");
    EXPECT_EQ(end->err, "");
    if (forwarded.valid()) {
      // Sent before the stop, or refused by a listener already closed.
      const e2e::HttpAnswer answer = forwarded.get();
      if (answer.status != 0) {
        EXPECT_EQ(answer.status, 200);
      }
    }
  }
}
