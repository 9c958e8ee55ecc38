// The relay client's cases that lean on Linux and its tools: a full accept
// queue that drops handshakes (Windows refuses the connection instead), and
// TLS servers from the openssl command.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "kiv_version.h"
#include "relay/relay_client.h"
#include "testing/ports.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Builds a client with the public roots only, with a 5 s whole-request time-out by default; a
// failed construction is recorded as a non-fatal test failure.
RelayClient client_for(const std::string& base, std::chrono::nanoseconds timeout = 5s) {
  auto c = relay_client(base, timeout);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// With a 300 ms time-out the connect phase is bounded by connect_timeout_for, here 300 ms, so the
// hanging handshake must end as RelayUnreachable well before the kernel's own retries give up.
TEST(RelayExecute, ConnectTimeOutIsUnreachable) {
  // A listener whose accept queue is full and that never accepts: new
  // connections hang in the handshake.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 in the zeroed address lets bind choose a free loopback port, which getsockname then
  // reads back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 gives the smallest accept queue the kernel allows, so a few connections are
  // enough to fill it.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  // Four non-blocking connects fill the queue; their results are ignored because the handshakes
  // may still be pending, and non-blocking sockets keep the test thread from waiting on them.
  for (int i = 0; i < 4; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(s);
  }
  // Gives the fillers' handshakes time to take the queue before the client's own connection
  // arrives.
  std::this_thread::sleep_for(50ms);
  std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  RelayClient client = client_for(base, 300ms);
  auto started = std::chrono::steady_clock::now();
  auto r = relay_execute(client, HttpMethod::Get, "/v1/keys", "", std::nullopt);
  auto took = std::chrono::steady_clock::now() - started;
  // Closed before the assertions, so a failing ASSERT, which returns at once, leaves no
  // descriptors open.
  for (int s : fillers) ::close(s);
  ::close(listener);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::RelayUnreachable);
  // The message is the base address followed by the cause in parentheses.
  EXPECT_TRUE(r.error().message.starts_with(base + " (")) << r.error().message;
  // The kernel alone would give up on the handshake only after about two minutes.
  EXPECT_LT(took, 60s);
}

// An `openssl s_server` with a fresh self-signed certificate, for the
// untrusted-certificate path. It picks its own port, which it says once it
// listens.
struct SelfSignedServer {
  // Holds the key and certificate files for as long as the server runs.
  kivtest::TempDir dir{"kiv-tls"};
  std::uint16_t port = 0;
  std::unique_ptr<kivtest::BackgroundProcess> process;

  // The extra arguments are appended to the s_server options, so a case can limit the server's TLS
  // versions, suites or groups.
  explicit SelfSignedServer(std::vector<std::string> extra = {}) {
    const std::string openssl = kivtest::find_program("openssl");
    auto made =
        kivtest::run_process(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                       "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1",
                                       "-keyout", (dir / "k.pem").string(), "-out", (dir / "c.pem").string()});
    // If openssl can't make the certificate, process stays null and port stays 0, so started() is
    // false and the test reports "no certificate".
    if (made.exit_code != 0) return;
    std::vector<std::string> args = {
        "s_server", "-accept", "127.0.0.1:0", "-cert", (dir / "c.pem").string(), "-key", (dir / "k.pem").string(),
        "-www"};
    args.insert(args.end(), extra.begin(), extra.end());
    process = std::make_unique<kivtest::BackgroundProcess>(openssl, args);
    // Reads the port the server prints after "ACCEPT "; no port read gives 0.
    port = kivtest::port_from_output(*process, "ACCEPT ").value_or(0);
  }
  bool started() const { return port != 0; }
};

TEST(RelayExecute, UntrustedCertificateIsMisconfigured) {
  SelfSignedServer server;
  ASSERT_TRUE(server.started()) << (server.process ? server.process->err() : "no certificate");
  std::string base = "https://127.0.0.1:" + std::to_string(server.port);
  // relay_client trusts only the public roots, so the self-signed certificate is refused before
  // anything is sent.
  RelayClient client = client_for(base);
  auto r = relay_execute(client, HttpMethod::Get, "/v1/keys", "", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Misconfigured)
      << r.error().message << "\nthe server said: " << server.process->err();
  const std::string& m = r.error().message;
  const std::string head = "the relay at " + base + " showed a certificate kiv doesn't trust (";
  const std::string tail = "), so kiv sent nothing. Check the relay address, and your network";
  ASSERT_TRUE(m.starts_with(head)) << m;
  EXPECT_TRUE(m.ends_with(tail)) << m;
  // The cause inside the parentheses must itself mention the certificate.
  EXPECT_NE(m.substr(head.size()).find("certificate"), std::string::npos) << m;
}

TEST(RelayExecute, TestCaReplacesThePublicRootsInATestBuild) {
  SelfSignedServer server;
  ASSERT_TRUE(server.started());
  // The server's own certificate is passed as the test CA, so it becomes the only trusted root.
  auto c = relay_client_new("https://127.0.0.1:" + std::to_string(server.port), 5s, server.dir / "c.pem");
#if KIV_RELEASE_BUILD
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "this kiv is a release build, which has no test mode");
#else
  ASSERT_TRUE(c.has_value());
  auto r = relay_execute(*c, HttpMethod::Get, "/", "", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 200);
#endif
}

// Each server accepts only the versions, suites or groups in its arguments; connects says whether
// the client's offer overlaps them, and a failed handshake must count as RelayUnreachable rather
// than any other error.
TEST(RelayExecute, OffersOnlyThePartsTlsVersionsSuitesAndGroups) {
#if KIV_RELEASE_BUILD
  GTEST_SKIP() << "needs a test CA";
#else
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    bool connects;
  };
  const Case cases[] = {
      {"TLS 1.3 with the default suites", {}, true},
      {"secp384r1 only", {"-groups", "P-384"}, true},
      {"secp521r1 only", {"-groups", "P-521"}, false},
      {"TLS 1.2 ECDHE-ECDSA ChaCha20", {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, true},
      {"TLS 1.2 CBC suite", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"}, false},
      {"TLS 1.3 CCM suite", {"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_SHA256"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, since its arguments differ.
    SelfSignedServer server(c.server_args);
    ASSERT_TRUE(server.started());
    auto client = relay_client_new("https://127.0.0.1:" + std::to_string(server.port), 5s, server.dir / "c.pem");
    ASSERT_TRUE(client.has_value());
    auto r = relay_execute(*client, HttpMethod::Get, "/", "", std::nullopt);
    EXPECT_EQ(r.has_value(), c.connects) << (r ? "connected" : r.error().text());
    if (!c.connects && !r) {
      EXPECT_EQ(r.error().kind, ErrorKind::RelayUnreachable) << r.error().text();
    }
  }
#endif
}

}  // namespace
