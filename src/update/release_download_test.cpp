// Downloads of release files from kiv-sim: over plain HTTP the size limits,
// refused and broken answers, the whole-request time-out and the redirects;
// over pinned TLS with a test CA the pins, also across a redirect.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "kiv_version.h"
#include "proto/bytes.h"
#include "testing/certificates.h"
#include "testing/endless_answer.h"
#include "testing/environment.h"
#include "testing/memory.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "tests/e2e/forward_fixture.h"
#include "text.h"
#include "update/release.h"

namespace {

// Whether `text` is `pattern`; with a "*" in it, whether the text begins with
// what comes before the star and holds what follows it somewhere after that.
bool matches(const std::string& text, const std::string& pattern) {
  // Only the first star splits the pattern; any later star stays in the tail and is matched
  // literally. For "couldn't reach U: *timed out" the head is "couldn't reach U: " and the tail
  // "timed out".
  const std::size_t star = pattern.find('*');
  if (star == std::string::npos) return text == pattern;
  const std::string head = pattern.substr(0, star);
  const std::string tail = pattern.substr(star + 1);
  // The search starts at the end of the head, so the tail can't be found inside the head itself;
  // an empty tail matches whenever the head does.
  return text.starts_with(head) && text.find(tail, head.size()) != std::string::npos;
}

// Starts a fresh kiv-sim for each test on a free port, signing with the test release key, and
// reads its output lines until "ready", keeping the address from the "url " line.
class ReleaseDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<kivtest::BackgroundProcess>(
        KIV_SIM_BIN,
        std::vector<std::string>{"--port", "0", "--release-key", KIV_SOURCE_DIR "/tests/kiv-sim/release-test-key.pem"});
    // Each line gets up to 20 seconds; a failed assertion here ends SetUp with the simulator's
    // error output, and the test body doesn't run.
    for (;;) {
      auto line = sim_->wait_for_line(std::chrono::seconds(20));
      ASSERT_TRUE(line.has_value()) << sim_->err();
      // Drops the four-character "url " prefix; url_ is the base of every download and of the
      // control port.
      if (line->starts_with("url ")) url_ = line->substr(4);
      if (*line == "ready") break;
    }
  }
  void TearDown() override { sim_->stop(); }

  void control(const std::string& path, const std::string& json) {
    const auto port = static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
    EXPECT_EQ(e2e::http_call(port, {"POST", path, {"content-type: application/json"}, json, {}}).status, 200);
  }
  // Builds a new client for each download with empty trust, which release_client_for accepts for a
  // plain http address; a client error is returned as the download's error.
  Result<std::string> download(const std::string& file, std::size_t limit, ReleaseClientOptions options = {}) {
    auto client = release_client_for(url_, {}, options);
    if (!client) return client.error();
    return download_release_file(*client, url_ + "/kiv/latest/" + file, limit);
  }

  std::unique_ptr<kivtest::BackgroundProcess> sim_;
  std::string url_;
};

// The limit is inclusive: a body of exactly `limit` bytes passes and one byte more fails.
// "0.1.6\n" is six bytes, so padding to 6 serves the version text alone.
TEST_F(ReleaseDownload, SizesAtAndOverTheLimit) {
  struct Case {
    std::size_t served;
    std::size_t limit;
    bool accepted;
  };
  const Case cases[] = {
      {65536, kSmallReleaseFileLimit, true},
      {65537, kSmallReleaseFileLimit, false},
      {200000, kSmallReleaseFileLimit, false},
      {6, 6, true},
      {7, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.served) + " bytes, limit " + std::to_string(c.limit));
    // pad_to makes the simulator serve VERSION at the given size, beginning with the version text.
    control("/sim/release", R"({"version":"0.1.6\n","pad_to":{"VERSION":)" + std::to_string(c.served) + "}}");
    auto body = download("VERSION", c.limit);
    if (c.accepted) {
      ASSERT_TRUE(body.has_value()) << body.error().text();
      EXPECT_EQ(body->size(), c.served);
      EXPECT_TRUE(body->starts_with("0.1.6\n"));
    } else {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error().kind, ErrorKind::UpdateFailed);
      // The message names the full address of the file, whatever the size over the limit.
      EXPECT_EQ(body.error().message, url_ + "/kiv/latest/VERSION is larger than any kiv release file");
    }
  }
}

// Whether the request fails on the way there, during the body or on time, each answer gives
// UpdateFailed with a message that tells which.
TEST_F(ReleaseDownload, RefusedBrokenAndSlowAnswers) {
  struct Case {
    const char* name;
    std::string fields;   // a switch on /kiv/latest/VERSION
    std::string message;  // matches()
  };
  // The expected messages carry the full address of VERSION, which is also what the failing
  // download names.
  const std::string file = url_ + "/kiv/latest/VERSION";
  const Case cases[] = {
      {"404", R"("status":404)", file + " answered 404 Not Found"},
      {"503", R"("status":503)", file + " answered 503 Service Unavailable"},
      {"dropped", R"("broken":"close")", "couldn't reach " + file + ": *"},
      {"cut short", R"("broken":"short-body")", "couldn't download " + file + ": *"},
      {"slow", R"("delay_ms":3000)", "couldn't reach " + file + ": *timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the simulator so a switch from the previous case doesn't carry over.
    control("/sim/reset", "{}");
    control("/sim/switch", R"({"path":"/kiv/latest/VERSION",)" + c.fields + "}");
    // A 500 ms limit on the whole request against the 3000 ms delay of the slow case, which
    // therefore ends in a time-out while the others fail on their own.
    auto body =
        download("VERSION", kSmallReleaseFileLimit, {std::chrono::milliseconds(5000), std::chrono::milliseconds(500)});
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind, ErrorKind::UpdateFailed);
    EXPECT_TRUE(matches(body.error().message, c.message)) << body.error().message;
  }
}

// A redirect within http is followed, relative or absolute, up to ten in a row; an eleventh or one
// to https fails the download.
TEST_F(ReleaseDownload, RedirectsAreFollowedWithinTheScheme) {
  const std::string file = url_ + "/kiv/latest/VERSION";
  // substr(4) drops "http" and keeps "://host:port", so this is the same host and port under
  // https.
  const std::string https = "https" + url_.substr(4);
  struct Case {
    const char* name;
    std::string switch_fields;  // on /kiv/latest/VERSION
    std::string body;           // what the download gives, or
    std::string message;        // how it fails (matches)
  };
  // A 302 back to VERSION itself; with "times" the simulator repeats it that many times before
  // serving the file.
  const std::string to_self = R"("status":302,"headers":[["location","/kiv/latest/VERSION"]])";
  const std::string to_https = https + "/kiv/latest/SHA256SUMS";
  // The SHA256SUMS body holds a line ending in "  VERSION\n", which shows the redirect target was
  // fetched rather than VERSION.
  const Case cases[] = {
      {"relative 302", R"("status":302,"headers":[["location","/kiv/latest/SHA256SUMS"]])", "  VERSION\n", ""},
      {"absolute 307", R"("status":307,"headers":[["location",")" + url_ + R"(/kiv/latest/SHA256SUMS"]])",
       "  VERSION\n", ""},
      {"ten in a row", to_self + R"(,"times":10)", "0.1.5\n", ""},
      {"eleven in a row", to_self + R"(,"times":11)", "", "couldn't reach " + file + ": *"},
      {"to https", R"("status":301,"headers":[["location",")" + to_https + R"("]])", "",
       "couldn't reach " + file + ": *" + to_https},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset first, so each case's switch stands alone.
    control("/sim/reset", "{}");
    control("/sim/switch", R"({"path":"/kiv/latest/VERSION",)" + c.switch_fields + "}");
    auto body = download("VERSION", kSmallReleaseFileLimit);
    if (c.message.empty()) {
      ASSERT_TRUE(body.has_value()) << body.error().text();
      // A search rather than equality: the target's full body isn't fixed here.
      EXPECT_NE(body->find(c.body), std::string::npos) << *body;
    } else {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error().kind, ErrorKind::UpdateFailed);
      // The https case expects the refused location at the end of the message.
      EXPECT_TRUE(matches(body.error().message, c.message)) << body.error().message;
    }
  }
}

// http_proxy points at port 1 on loopback, where nothing answers, so the download only succeeds
// when plain HTTP bypasses the proxy.
TEST_F(ReleaseDownload, PlainHttpGoesStraightThereAsKiv) {
  kivtest::set_env("http_proxy", "http://127.0.0.1:1");
  auto body = download("VERSION", kSmallReleaseFileLimit);
  // The variable is removed before any assertion, so a failing check can't leave it set for later
  // tests.
  kivtest::unset_env("http_proxy");
  ASSERT_TRUE(body.has_value()) << body.error().text();
  EXPECT_EQ(*body, "0.1.5\n");
  const auto port = static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
  // Asks the simulator which headers it received for VERSION; the user agent must be "kiv/"
  // followed by the build's version.
  const std::string seen = e2e::http_call(port, {"GET", "/sim/last-request?path=/kiv/latest/VERSION", {}, "", {}}).body;
  EXPECT_NE(seen.find(R"(["user-agent","kiv/)" KIV_VERSION R"("])"), std::string::npos) << seen;
}

// Framing without end (a chunk-size line, trailers) in the executable's
// download: the download fails as an answer that isn't HTTP, holding a few
// KiB of the 128 MiB sent, long before the executable's 64 MiB bound.
TEST(ReleaseClient, FramingWithoutEndFailsTheDownload) {
  // The head of a chunked 200 answer; each case follows it with framing that never ends.
  const std::string chunked = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  const std::string trailer_lines = kivtest::field_lines("x-trailer");
  struct Case {
    const char* name;
    std::string head;
    std::string filler;
    std::string cause;
  };
  // "1;x=" opens a chunk-size line with an extension that the filler keeps from ever ending,
  // failing at 4096 bytes; the other case serves a two-byte chunk and the last chunk, then trailer
  // lines without end, failing at 65536 bytes.
  const Case cases[] = {
      {"chunk-size line", chunked + "1;x=", std::string(64 * 1024, 'a'),
       "the answer isn't HTTP (a chunk-size line longer than 4096 bytes)"},
      {"trailers", chunked + "2\r\nMZ\r\n0\r\n", trailer_lines,
       "the answer isn't HTTP (trailer fields longer than 65536 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sends the head and then the filler again and again, up to 128 MiB (128 << 20).
    kivtest::EndlessAnswer endless(c.head, c.filler, std::size_t{128} << 20);
    auto client = release_client_for(endless.server.url(), ModelApiTrust{});
    ASSERT_TRUE(client.has_value());
    // The executable's own name, so the download runs under the 64 MiB executable limit rather
    // than the small-file one.
    const std::string file = endless.server.url("/kiv/latest/" + std::string(release_file_name()));
    // Measures memory growth during the download alone; below 16 MiB shows the framing bounds
    // stopped it, not the size limit.
    kivtest::MemoryWatch memory;
    auto body = download_release_file(*client, file, kExecutableLimit);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind, ErrorKind::UpdateFailed);
    EXPECT_EQ(body.error().message, "couldn't download " + file + ": " + c.cause);
    ::testing::Test::RecordProperty(std::string("growth_kib ") + c.name, std::to_string(memory.growth() / 1024));
    EXPECT_LT(memory.growth(), std::size_t{16} << 20) << "sent " << endless.sent();
  }
}

TEST(ReleaseClient, AnHttpsAddressNeedsPins) {
  // An https address with no pins can't get a client: the error keeps its Misconfigured kind
  // instead of UpdateFailed.
  auto client = release_client_for("https://api.example", ModelApiTrust{});
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind, ErrorKind::Misconfigured);
  auto plain = release_client_for("http://127.0.0.1:1", ModelApiTrust{});
  ASSERT_TRUE(plain.has_value());
  // Nothing listens on port 1, so the plain client fails on the way there, with the file's address
  // in the message.
  auto unreachable = download_release_file(*plain, "http://127.0.0.1:1/kiv/latest/VERSION", 10);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().message.starts_with("couldn't reach http://127.0.0.1:1/kiv/latest/VERSION: "))
      << unreachable.error().message;
}

}  // namespace

namespace {

// The release files over pinned TLS: kiv-sim with a test CA's certificate.
class PinnedReleaseDownload : public ::testing::Test {
 protected:
  // Skipped in release builds, which refuse test CAs. Otherwise the CA is made with its own key as
  // issuer key and the localhost leaf with the CA's key, and both are written to the temporary
  // folder for kiv-sim, which serves TLS with release version 0.1.7 and a second, plain port for
  // control calls.
  void SetUp() override {
    if (KIV_RELEASE_BUILD) GTEST_SKIP() << "a release build refuses test CAs";
    kivtest::TestKey ca_key, leaf_key;
    const std::string ca = kivtest::make_certificate(ca_key, "kiv test ca", ca_key, "", true);
    std::ofstream(dir_ / "ca.pem", std::ios::binary) << ca;
    std::ofstream(dir_ / "leaf.pem", std::ios::binary)
        << kivtest::make_certificate(leaf_key, "localhost", ca_key, ca, false);
    std::ofstream(dir_ / "leaf.key", std::ios::binary) << leaf_key.private_pem();
    leaf_spki_ = leaf_key.spki_der();
    sim_ = std::make_unique<kivtest::BackgroundProcess>(
        KIV_SIM_BIN, std::vector<std::string>{"--port", "0", "--tls-cert", path_text(dir_ / "leaf.pem"), "--tls-key",
                                              path_text(dir_ / "leaf.key"), "--release-key",
                                              KIV_SOURCE_DIR "/tests/kiv-sim/release-test-key.pem", "--release-version",
                                              "0.1.7", "--plain-port", "0"});
    for (;;) {
      auto line = sim_->wait_for_line(std::chrono::seconds(20));
      ASSERT_TRUE(line.has_value()) << sim_->err();
      // "listening-plain " doesn't begin with "listening ", so each line sets only one of the two
      // ports.
      if (line->starts_with("listening ")) port_ = line->substr(line->rfind(':') + 1);
      if (line->starts_with("listening-plain ")) plain_port_ = std::stoi(line->substr(line->rfind(':') + 1));
      if (*line == "ready") break;
    }
  }
  // The pin comes from the leaf's public key DER, the key the simulator's certificate carries.
  std::string leaf_pin() const { return spki_pin(as_bytes_view(leaf_spki_)); }

  // Control calls use the plain port, so they need no TLS client.
  void control(const std::string& path, const std::string& json) {
    EXPECT_EQ(e2e::http_call(plain_port_, {"POST", path, {"content-type: application/json"}, json, {}}).status, 200);
  }

  // Declared before sim_, so it is destroyed after it and the certificate files outlive the
  // simulator object.
  kivtest::TempDir dir_{"kiv-release-tls"};
  std::string leaf_spki_;
  std::unique_ptr<kivtest::BackgroundProcess> sim_;
  std::string port_;
  std::uint16_t plain_port_ = 0;
};

TEST_F(PinnedReleaseDownload, OnlyThePinnedKeyIsTrusted) {
  const std::string base = "https://localhost:" + port_;
  const std::string url = base + "/kiv/latest/VERSION";
  // Trust is the leaf's pin plus the test CA file; the body is the simulator's --release-version
  // with a line feed.
  auto pinned = release_client_for(base, {{leaf_pin()}, dir_ / "ca.pem"});
  ASSERT_TRUE(pinned.has_value()) << pinned.error().text();
  auto body = download_release_file(*pinned, url, kSmallReleaseFileLimit);
  ASSERT_TRUE(body.has_value()) << body.error().text();
  EXPECT_EQ(*body, "0.1.7\n");

  // Forty-three "A" and a "=" make 44 base64 characters, the length of a 32-byte pin, so only the
  // pin's value differs and the handshake fails with the pin-mismatch message.
  auto other = release_client_for(base, {{std::string(43, 'A') + "="}, dir_ / "ca.pem"});
  ASSERT_TRUE(other.has_value());
  auto refused = download_release_file(*other, url, kSmallReleaseFileLimit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "couldn't reach " + url + ": " + std::string(kPinMismatchMessage));

  // A client built for a plain http address can't fetch the https file on the same port.
  auto plain = release_client_for("http://localhost:" + port_, {});
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(download_release_file(*plain, url, kSmallReleaseFileLimit).has_value()) << "https needs the TLS client";
}

// One pinned client serves both cases: a relative redirect is followed under the same pins, and
// one to a plain http address fails.
TEST_F(PinnedReleaseDownload, RedirectsStayOnTheSameSchemeAndThePins) {
  const std::string base = "https://localhost:" + port_;
  const std::string url = base + "/kiv/latest/VERSION";
  auto client = release_client_for(base, {{leaf_pin()}, dir_ / "ca.pem"});
  ASSERT_TRUE(client.has_value()) << client.error().text();

  control("/sim/switch",
          R"({"path":"/kiv/latest/VERSION","status":302,"headers":[["location","/kiv/latest/SHA256SUMS"]]})");
  auto followed = download_release_file(*client, url, kSmallReleaseFileLimit);
  ASSERT_TRUE(followed.has_value()) << followed.error().text();
  EXPECT_NE(followed->find("  VERSION\n"), std::string::npos) << *followed;

  // The plain port's SHA256SUMS, so the refused redirect leads to a file that exists.
  const std::string plain = "http://127.0.0.1:" + std::to_string(plain_port_) + "/kiv/latest/SHA256SUMS";
  control("/sim/switch", R"({"path":"/kiv/latest/VERSION","status":302,"headers":[["location",")" + plain + R"("]]})");
  auto refused = download_release_file(*client, url, kSmallReleaseFileLimit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(matches(refused.error().message, "couldn't reach " + url + ": *" + plain)) << refused.error().message;
}

}  // namespace
