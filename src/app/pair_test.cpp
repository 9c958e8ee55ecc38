/*
 * Tests code normalization and the pairing command against a local HTTP server scripted as a
 * relay. They check that local checks fail in a fixed order before any request and leave no key
 * stored, that a successful pairing sends the normalized code and untrimmed name and stores
 * trimmed addresses, that the web app address follows the relay when not given, and that a failed
 * save sends a removal for the new device and leaves no key.
 */
#include "app/pair.h"

#include <gtest/gtest.h>

#include <fstream>

#include "config/config.h"
#include "keystore/keystore.h"
#include "platform/os.h"
#include "relay/relay_fixture.h"
#include "testing/http_server.h"

namespace {

// A relay that registers any code and forgets devices on request.
struct PairingRelay {
  // Requests are matched on the start of the request head; the space after the path keeps longer
  // paths from matching. Every answer closes its connection, and unknown requests get 404.
  kivtest::HttpServer server{[](const kivtest::HttpRequest& r) {
    if (r.head.starts_with("POST /v1/pair ")) {
      return kivtest::Script::closing(
          kivtest::closing_answer(200, "{\"account_id\":\"acc-7\",\"device_id\":\"dev-7\"}"));
    }
    if (r.head.starts_with("DELETE /v1/devices/self "))
      return kivtest::Script::closing(kivtest::closing_answer(204, ""));
    return kivtest::Script::closing(kivtest::closing_answer(404, ""));
  }};
};

}  // namespace

TEST(NormalizePairingCode, AcceptsWhatTheWebAppShows) {
  struct Case {
    const char* typed;
    const char* want;
  };
  // Hyphens, blanks and underscores are dropped wherever they appear, including leading and
  // trailing blanks, and I, L and O become 1, 1 and 0.
  const Case cases[] = {
      {"abcd-efgh", "ABCDEFGH"}, {"ABCD EFGH", "ABCDEFGH"},     {"ab_cd_ef_gh", "ABCDEFGH"},
      {"ilo0-1234", "11001234"}, {"  z9y8-x7w6  ", "Z9Y8X7W6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto code = normalize_pairing_code(c.typed);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.want);
  }
}

TEST(NormalizePairingCode, RefusesAnythingElse) {
  // In order: U is outside the alphabet, seven and nine characters, a tab is not a dropped
  // separator, non-ASCII bytes, empty input, and a dot.
  for (const char* typed : {"ABCDEFGU", "ABCDEFG", "ABCDEFGHJ", "ABCD\tEFGH", "ABCDEFG\xc3\xa9", "", "ABCD.EFGH"}) {
    SCOPED_TRACE(typed);
    auto code = normalize_pairing_code(typed);
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error().kind, ErrorKind::NotAPairingCode);
  }
}

TEST(RunPair, ChecksComeInOrderBeforeTheRelay) {
  PairingRelay relay;
  struct Case {
    const char* name;
    bool paired;
    std::string code;
    std::optional<std::string> app;
    ErrorKind kind;
  };
  // The first row shows the code check runs before the paired check. An empty app option still
  // counts as given, so it reaches the address check instead of falling back to a default.
  const Case cases[] = {
      {"a malformed code beats already paired", true, "nope", std::nullopt, ErrorKind::NotAPairingCode},
      {"already paired", true, "ABCD-EFGH", std::nullopt, ErrorKind::AlreadyPaired},
      {"app address with a space", false, "ABCD-EFGH", std::string("https://app.example.test/a b"),
       ErrorKind::Misconfigured},
      {"app address with a percent", false, "ABCD-EFGH", std::string("https://app.example.test/%41"),
       ErrorKind::Misconfigured},
      {"empty app address", false, "ABCD-EFGH", std::string(""), ErrorKind::Misconfigured},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairedComputer fresh(relay.server.url(), c.paired, false);
    auto r = run_pair(fresh.env, c.code, relay.server.url(), std::nullopt, c.app, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    if (c.kind == ErrorKind::Misconfigured) {
      EXPECT_EQ(r.error().message,
                "the Velmora web app address " + *c.app + " isn't one kiv can open: use an https:// address");
    }
    // No early failure may leave a device key behind.
    EXPECT_EQ(fresh.stored(kDeviceKeySecret), std::nullopt);
  }
  // None of the rows got as far as the relay.
  EXPECT_TRUE(relay.server.requests().empty());
}

TEST(RunPair, StoresTheKeyAndThePairingRecord) {
  PairingRelay relay;
  PairedComputer computer(relay.server.url(), false, false);
  // A stale day credential is stored beforehand; the check further down shows pairing clears it.
  computer.store(kDayCredentialSecret, "old");
  computer.env.env_snapshot["KIV_RELAY_URL"] = "   ";  // blank counts as unset
  // Surrounding blanks and a doubled trailing slash; the stored relay address below is the bare
  // server address, so both are trimmed.
  std::string relay_option = "  " + relay.server.url() + "//  ";
  ::testing::internal::CaptureStdout();
  auto r = run_pair(computer.env, "abcd-efgh", relay_option, std::string("https://api.example.test/"),
                    std::string(" https://web.example.test/ "), std::string("  my box  "));
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(out,
            "Paired. Account acc-7, device dev-7.\n"
            "Next: `kiv setup <claude-code|codex|opencode|omp|hermes> --apply`, or `kiv setup other` for any other "
            "harness.\n");
  auto sent = relay.server.requests().at(0);
  // The stored secret is the key's seed in base64url; rebuilding the key from it must give the
  // public key the relay received.
  auto key = DeviceKey::from_seed(*base64url_decode(*computer.stored(kDeviceKeySecret)));
  ASSERT_TRUE(key.has_value());
  // The code arrives normalized while the name keeps its blanks.
  EXPECT_EQ(sent.body, "{\"code\":\"ABCDEFGH\",\"device\":{\"public_key\":\"" + key->public_key_text() +
                           "\",\"name\":\"  my box  \",\"kind\":\"tool\"}}");
  EXPECT_EQ(computer.stored(kDayCredentialSecret), std::nullopt);
  auto config = load_config(computer.env.config_dir);
  ASSERT_TRUE(config.has_value() && config->has_value());
  EXPECT_EQ((*config)->relay_url, relay.server.url());
  EXPECT_EQ((*config)->api_url, "https://api.example.test");
  EXPECT_EQ((*config)->app_url, "https://web.example.test");
  EXPECT_EQ((*config)->device_id, "dev-7");
  EXPECT_EQ((*config)->account_id, "acc-7");
}

TEST(RunPair, WebAppAddressFollowsTheRelayWhenNotGiven) {
  struct Case {
    const char* name;
    std::string relay_host;
    std::string want_app;
  };
  // A relay host starting with "relay." gives the "app." host on the same port. Any other host
  // gives what web_app_url_for_relay returns for an address it can't use.
  const Case cases[] = {
      {"relay. host", "relay.localhost", "app.localhost"},
      {"other host", "127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairingRelay relay;
    PairedComputer computer(relay.server.url(), false, false);
    std::string relay_url = "http://" + c.relay_host + ":" + std::to_string(relay.server.port());
    ::testing::internal::CaptureStdout();
    auto r = run_pair(computer.env, "ABCDEFGH", relay_url, std::nullopt, std::nullopt, std::nullopt);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto config = load_config(computer.env.config_dir);
    ASSERT_TRUE(config.has_value() && config->has_value());
    std::string want = c.want_app.empty() ? web_app_url_for_relay("not a url")
                                          : "http://" + c.want_app + ":" + std::to_string(relay.server.port());
    EXPECT_EQ((*config)->app_url, want);
  }
}

// Builds a computer whose configuration directory can't be created, so pairing succeeds at the
// relay and then fails to save.
TEST(RunPair, FailedSaveRemovesTheDeviceAndTheKey) {
  PairingRelay relay;
  PairedComputer computer(relay.server.url(), false, false);
  // Secrets live beside, not inside, a configuration directory that can't be made.
  computer.env.secrets_path = computer.dir.path() / "secrets" / "secrets.json";
  // A file keystore outside the configuration directory lets the key be written, so its later
  // deletion is what the last check sees.
  computer.env.keystore = Keystore::file(computer.env.secrets_path);
  // Nothing to read there, so not paired, but no directory can be made there:
  // a dangling link, or on Windows (where links need a privilege, and a path
  // through a file reads as missing) a file where the folder's parent would be.
  if (kBuildOs == BuildOs::Windows) {
    std::ofstream(computer.dir.path() / "file") << "";
    computer.env.config_dir = computer.dir.path() / "file" / "kiv";
  } else {
    computer.env.config_dir = computer.dir.path() / "kiv-link";
    std::filesystem::create_symlink(computer.dir.path() / "nowhere" / "kiv", computer.env.config_dir);
  }
  auto r = run_pair(computer.env, "ABCDEFGH", relay.server.url(), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Failed);
  EXPECT_TRUE(r.error().message.starts_with("couldn't create ")) << r.error().message;
  auto requests = relay.server.requests();
  // The first request is the pairing; the second must be the removal.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].head.starts_with("DELETE /v1/devices/self ")) << requests[1].head;
  // The removal is signed as the device id the relay just returned.
  EXPECT_NE(requests[1].head.find("KIV-Device id=dev-7,"), std::string::npos);
  EXPECT_EQ(computer.stored(kDeviceKeySecret), std::nullopt);
}
