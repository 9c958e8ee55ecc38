// Pins, the model-API client's settings, and pinned TLS through the upstream
// client against a real TLS server (kiv-sim over HTTPS) with certificates
// made by the test helpers.
#include "proxy/trust.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
// Asio's future adapter trips GCC's maybe-uninitialized check under -O1.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/use_future.hpp>
#pragma GCC diagnostic pop
#include <fstream>
#include <future>
#include <sstream>

#include "http/client.h"
#include "kiv_version.h"
#include "proto/bytes.h"
#include "testing/certificates.h"
#include "testing/ports.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "text.h"

namespace {

// Tabs, newlines and repeated or trailing commas only make empty parts, which are dropped, so ""
// and " , " give no pins at all.
TEST(PinTextTest, SplitsTrimsAndDropsEmptyParts) {
  const std::vector<std::string> two = {"AAA=", "BBB="};
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"AAA=,BBB=", two}, {" AAA= , BBB= ", two}, {"AAA=,BBB=,", two}, {"\tAAA=,,BBB=\n", two}, {"", {}}, {" , ", {}},
  };
  for (const auto& [text, pins] : cases) {
    SCOPED_TRACE(text);
    const ModelApiTrust trust = trust_from_pin_text(text);
    EXPECT_EQ(trust.pins, pins);
    EXPECT_FALSE(trust.test_ca);
  }
}

TEST(PinTextTest, ReleaseTrustHasTwoPaddedPins) {
  const ModelApiTrust trust = release_trust();
  ASSERT_EQ(trust.pins.size(), 2u);
  for (const std::string& pin : trust.pins) {
    // 44 characters with one trailing '=' is the base64 length of 32 bytes: ceil(32/3) = 11 groups
    // of 4, and 32 mod 3 = 2 leaves one pad.
    EXPECT_EQ(pin.size(), 44u);
    EXPECT_EQ(pin.back(), '=');
  }
  EXPECT_FALSE(trust.test_ca);
}

TEST(ModelApiClientTest, SchemeDecidesTls) {
  const ModelApiTrust trust = release_trust();
  struct Case {
    const char* url;
    bool ok;
    bool tls;
  };
  for (const Case& c : {Case{"https://api.example.com", true, true}, Case{"http://127.0.0.1:8080", true, false},
                        Case{"HTTPS://api.example.com", false, false}, Case{"ftp://api.example.com", false, false},
                        Case{"api.example.com", false, false}}) {
    SCOPED_TRACE(c.url);
    const auto client = model_api_client_for(c.url, trust);
    // ASSERT rather than EXPECT, so client-> and client.error() are only touched on the side that
    // holds a value.
    ASSERT_EQ(client.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(client->tls.has_value(), c.tls);
      EXPECT_EQ(client->connect_timeout, std::chrono::seconds(15));
    } else {
      EXPECT_EQ(client.error().kind, ErrorKind::Misconfigured);
      EXPECT_EQ(client.error().message, std::string("the model API URL ") + c.url + " must start with https://");
    }
  }
}

// An empty trust has no pins, so https fails inside pinned_tls_config with its fixed message,
// while http never calls it.
TEST(ModelApiClientTest, NoPinsIsRefused) {
  const auto client = model_api_client_for("https://api.example.com", ModelApiTrust{});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, ErrorKind::Misconfigured);
  EXPECT_EQ(client.error().message,
            "kiv has no pins for the model API, so it can't check it's talking to the real one. This build of kiv "
            "is incomplete; install a release");
  // http needs no pins.
  EXPECT_TRUE(model_api_client_for("http://127.0.0.1:1", ModelApiTrust{}));
}

TEST(ModelApiClientTest, PinsAndOneSharedContext) {
  const auto config = pinned_tls_config({"AAA=", "BBB="}, std::nullopt);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->pins, (std::vector<std::string>{"AAA=", "BBB="}));
  EXPECT_FALSE(config->roots_pem.empty());
  // The roots are parsed once: every client of the process shares the context.
  const auto first = tls_context(*config);
  const auto second = tls_context(*pinned_tls_config({"CCC="}, std::nullopt));
  ASSERT_TRUE(first && second);
  // Equal raw pointers for two different pin lists show that the context does not depend on the
  // pins.
  EXPECT_EQ(first->get(), second->get());
}

// ---- pinned TLS against a live server ----

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Certificates: root A (trusted) with intermediates 1 and 2; root B (unknown).
// Leaves for localhost: one key under intermediate 1, the same key under
// intermediate 2 and under root B, and another key under intermediate 1.
class PinnedTlsTest : public ::testing::Test {
 protected:
  // The certificates are made once per suite into a shared temporary directory; dir_ is a raw
  // pointer, so it lives from here until TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    dir_ = new kivtest::TempDir("kiv-tls-test");
    auto write = [](const char* name, const std::string& bytes) {
      std::ofstream(*dir_ / name, std::ios::binary) << bytes;
    };
    // leaf signs three certificates, so chain1, chain2 and leafB share one key and one SPKI pin;
    // other has a key of its own.
    kivtest::TestKey root_a, root_b, inter1, inter2, leaf, other;
    const std::string a = kivtest::make_certificate(root_a, "kiv test rootA", root_a, "", true);
    const std::string b = kivtest::make_certificate(root_b, "kiv test rootB", root_b, "", true);
    // The intermediates are signed with root A's key; true appears on the roots and intermediates,
    // false on every leaf.
    const std::string i1 = kivtest::make_certificate(inter1, "inter1", root_a, a, true);
    const std::string i2 = kivtest::make_certificate(inter2, "inter2", root_a, a, true);
    write("rootA.pem", a);
    // Chain files hold the leaf first and then its intermediate, as serve expects; leafB has none
    // because root B signs it directly.
    write("chain1.pem", kivtest::make_certificate(leaf, "leaf1", inter1, i1, false) + i1);
    write("chain2.pem", kivtest::make_certificate(leaf, "leaf2", inter2, i2, false) + i2);
    write("leafB.pem", kivtest::make_certificate(leaf, "leafB", root_b, b, false));
    write("otherchain.pem", kivtest::make_certificate(other, "otherleaf", inter1, i1, false) + i1);
    write("leaf.key", leaf.private_pem());
    write("other.key", other.private_pem());
    // The SPKI files keep raw DER bytes, which pin_of turns into pins through spki_pin.
    write("leaf.spki", leaf.spki_der());
    write("other.spki", other.spki_der());
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    // fetch always trusts rootA.pem as a test CA, which a release build refuses.
    if (KIV_RELEASE_BUILD) GTEST_SKIP() << "a release build refuses test CAs";
  }
  void TearDown() override { stop_server(); }

  static std::string pin_of(const char* spki_file) {
    const std::string der = read_file(*dir_ / spki_file);
    return spki_pin(as_bytes_view(der));
  }

  // Serves the certificate chain (leaf first) with its key on a port the
  // server picks: kiv-sim when it is built, else openssl's own test server.
  void serve(const char* chain, const char* key) {
    const std::string chain_file = path_text(*dir_ / chain);
    const std::string key_file = path_text(*dir_ / key);
    // kiv-sim is used when its binary exists; otherwise openssl s_server serves the same chain and
    // key.
    if (std::filesystem::exists(KIV_SIM_BIN)) {
      server_ = std::make_unique<kivtest::BackgroundProcess>(
          KIV_SIM_BIN, std::vector<std::string>{"--port", "0", "--tls-cert", chain_file, "--tls-key", key_file});
      // Port 0 lets the server pick; the real port is read after "url " in its output, and
      // value_or(0) turns a missing one into 0.
      port_ = kivtest::port_from_output(*server_, "url ").value_or(0);
    } else {
      server_ = std::make_unique<kivtest::BackgroundProcess>(
          kivtest::find_program("openssl"),
          std::vector<std::string>{"s_server", "-www", "-accept", "127.0.0.1:0", "-cert", chain_file, "-cert_chain",
                                   chain_file, "-key", key_file});
      // Here the chosen port is read from the output after "ACCEPT ".
      port_ = kivtest::port_from_output(*server_, "ACCEPT ").value_or(0);
    }
    // A zero port fails the test and prints the server's error output.
    ASSERT_NE(port_, 0) << server_->err();
  }
  // TearDown calls this, so a server from a failed test is stopped too; reset makes a second call
  // harmless.
  void stop_server() {
    if (server_) server_->stop();
    server_.reset();
  }

  // What one GET through the model-API client's settings came to.
  struct Fetched {
    bool ok = false;
    bool pin_mismatch = false;  // the pin text is in the failure's chain
    std::string text;           // the innermost cause
  };
  // The GET goes to `host` at 127.0.0.1, on the test server's port.
  Fetched fetch(const std::vector<std::string>& pins, const std::string& host = "localhost") {
    // Only root A is trusted, so any chain that ends at root B has an unknown issuer.
    const ModelApiTrust trust{pins, *dir_ / "rootA.pem"};
    const std::string url = "https://" + host + ":" + std::to_string(port_) + "/";
    auto client = model_api_client_for(url, trust);
    EXPECT_TRUE(client) << (client ? "" : client.error().message);
    if (!client) return {};
    HttpClientOptions options;
    options.tls = client->tls;
    options.connect_timeout = client->connect_timeout;
    // resolve sends the host name to loopback, so a name like kiv-not-this-name.test still reaches
    // the local server.
    options.resolve = {{host, "127.0.0.1"}};
    boost::asio::io_context io;  // outlives the client's connections
    auto upstream = HttpClient::make(options);
    EXPECT_TRUE(upstream);
    if (!upstream) return {};
    auto transfer = (*upstream)->start(ClientRequest{"GET", url, {}, nullptr}, io.get_executor());
    // use_future hands back a std::future, so the result can be read after io stops running.
    auto head = boost::asio::co_spawn(io, transfer->head(), boost::asio::use_future);
    // run_for caps the wait at 10 s; a head that has not finished by then is reported as "no
    // answer" instead of blocking in get().
    io.run_for(std::chrono::seconds(10));
    if (head.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return {false, false, "no answer"};
    HeadResult result = head.get();
    // Any completed head counts as ok, whatever its status.
    if (result) return {true, false, ""};
    Fetched fetched{false, false, result.error().innermost()};
    // Every link of the error chain is searched for kPinMismatchMessage, so a wrapped pin failure
    // is still found, while text keeps only the innermost cause.
    for (const auto& text : result.error().chain) {
      if (text.find(kPinMismatchMessage) != std::string::npos) fetched.pin_mismatch = true;
    }
    return fetched;
  }

  static kivtest::TempDir* dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<kivtest::BackgroundProcess> server_;
};

kivtest::TempDir* PinnedTlsTest::dir_ = nullptr;

TEST_F(PinnedTlsTest, RightPinPasses) {
  serve("chain1.pem", "leaf.key");
  // The first pin belongs to another key; passing shows that one matching pin in the list is
  // enough.
  const Fetched fetched = fetch({pin_of("other.spki"), pin_of("leaf.spki")});
  EXPECT_TRUE(fetched.ok) << fetched.text;
}

TEST_F(PinnedTlsTest, WrongPinFailsAsPinMismatch) {
  // The other chain is valid under root A, so only the pin (leaf's, not other's) can make this
  // fail.
  serve("otherchain.pem", "other.key");
  const Fetched fetched = fetch({pin_of("leaf.spki")});
  EXPECT_TRUE(fetched.pin_mismatch) << fetched.text;
}

TEST_F(PinnedTlsTest, PinWithoutPaddingNeverMatches) {
  serve("chain1.pem", "leaf.key");
  std::string pin = pin_of("leaf.spki");
  ASSERT_EQ(pin.back(), '=');
  // Dropping the final '=' changes only the padding, yet the fetch must fail as a mismatch, so a
  // pin must match in full.
  pin.pop_back();
  const Fetched fetched = fetch({pin});
  EXPECT_TRUE(fetched.pin_mismatch) << fetched.text;
}

TEST_F(PinnedTlsTest, UnknownIssuerIsAChainErrorEvenWhenTheKeyMatches) {
  serve("leafB.pem", "leaf.key");
  // The served key matches the pin, but root B is unknown; the failure must come from chain
  // checking and mention "certificate", not a pin mismatch.
  const Fetched fetched = fetch({pin_of("leaf.spki")});
  EXPECT_FALSE(fetched.ok);
  EXPECT_FALSE(fetched.pin_mismatch) << fetched.text;
  EXPECT_NE(fetched.text.find("certificate"), std::string::npos) << fetched.text;
}

TEST_F(PinnedTlsTest, PinnedKeyBehindAnotherIntermediatePasses) {
  // Same leaf key under intermediate 2: the pin follows the key, so a different chain still
  // passes.
  serve("chain2.pem", "leaf.key");
  const Fetched fetched = fetch({pin_of("leaf.spki")});
  EXPECT_TRUE(fetched.ok) << fetched.text;
}

TEST_F(PinnedTlsTest, HostNameIsChecked) {
  serve("chain1.pem", "leaf.key");
  // The certificate names localhost and 127.0.0.1, not this name.
  const Fetched fetched = fetch({pin_of("leaf.spki")}, "kiv-not-this-name.test");
  // The key matches, so this failure is the name check and not a pin mismatch.
  EXPECT_FALSE(fetched.ok);
  EXPECT_FALSE(fetched.pin_mismatch) << fetched.text;
}

}  // namespace
