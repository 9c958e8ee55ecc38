/*
 * Tests the address helpers case by case: the trimming order, the swap from relay host to app host
 * and its fallbacks, which URLs may be opened, and the order in which model_api_url consults
 * config.json, KIV_API_URL and the default.
 */
#include "config/addresses.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "config/app_env.h"
#include "config/config.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(TrimBaseUrl, TrimsWhiteSpaceThenTrailingSlashes) {
  // A lone slash trims to empty, and the space uncovered by removing the last slash stays because
  // white space is trimmed first.
  const std::pair<const char*, const char*> cases[] = {
      {"  https://relay.example///  ", "https://relay.example"},
      {"\xE2\x80\x83https://relay.example/\t", "https://relay.example"},  // an em space counts as white space
      {"/", ""},
      {"", ""},
      {"https://relay.example/ /", "https://relay.example/ "},  // uncovered white space stays
      {"https://relay.example/path", "https://relay.example/path"},
  };
  for (auto [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(trim_base_url(in), out);
  }
}

TEST(WebAppUrlForRelay, SwapsARelayHostForTheAppHost) {
  const std::string fallback = default_app_url();
  // Upper-case hosts are lowered for http(s); the fallbacks cover a bare "relay.", other prefixes,
  // an IP host, text that is not a URL, empty text and a scheme without an authority.
  const std::pair<const char*, std::string> cases[] = {
      {"https://relay.example.com/some/path?q=1#frag", "https://app.example.com"},
      {"https://relay.example.com:8443", "https://app.example.com:8443"},
      {"http://relay.localhost:9000/", "http://app.localhost:9000"},
      {"https://user@relay.example.com", "https://user@app.example.com"},
      {"https://RELAY.Example.com", "https://app.example.com"},
      {"https://relay.", fallback},
      {"https://api.example.com", fallback},
      {"https://myrelay.example.com", fallback},
      {"https://127.0.0.1:8080", fallback},
      {"not a url", fallback},
      {"", fallback},
      {"mailto:relay.example.com", fallback},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(web_app_url_for_relay(in), out);
  }
}

TEST(WebAppUrlForRelay, TheDefaultAppIsDerivedFromTheDefaultRelay) {
  // Ties the two built-in defaults together, so changing one without the other fails here.
  EXPECT_EQ(web_app_url_for_relay(default_relay_url()), default_app_url());
}

TEST(IsOpenableUrl, OnlyPlainWebAddresses) {
  // Upper-case schemes pass; a percent sign is refused even inside a valid escape, and so are
  // query ampersands, non-ASCII bytes, tabs and URLs with no host.
  const std::pair<const char*, bool> cases[] = {
      {"https://app.velmora.com/#account", true},
      {"http://app.localhost:8080/", true},
      {"HTTPS://app.velmora.com", true},
      {"ftp://app.velmora.com", false},
      {"file:///etc/passwd", false},
      {"https://app.velmora.com/a b", false},
      {"https://app.velmora.com/%41", false},
      {"https://app.velmora.com/?a=1&b=2", false},
      {"https://app.velmora.com/|x", false},
      {"https://app.velmora.com/'x", false},
      {"https://app.velmora.com/`x`", false},
      {"https://app.velmora.com/^", false},
      {"https://app.velmora.com/\xC3\xA9", false},
      {"https://app.velmora.com/\t", false},
      {"https:no-host", false},
      {"https://", false},
      {"", false},
  };
  for (auto [in, openable] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(is_openable_url(in), openable);
  }
}

TEST(ModelApiUrl, ConfigFirstThenEnvironmentThenDefault) {
  const kivtest::TempDir dir("kiv-api");
  AppEnv env;
  env.config_dir = dir.path();
  // Each write replaces config.json, so the steps below depend on their order.
  auto write_config = [&](std::string_view text) { std::ofstream(dir / "config.json") << text; };

  // The directory has no config.json yet and no variable is set.
  EXPECT_EQ(model_api_url(env), default_api_url());
  env.env_snapshot["KIV_API_URL"] = "  http://127.0.0.1:9/ ";
  EXPECT_EQ(model_api_url(env), "http://127.0.0.1:9");

  // Stored as it is, even with a trailing slash, and ahead of the variable.
  write_config(R"({"relay_url":"r","api_url":"https://api.stored/","device_id":"d","account_id":"a"})");
  EXPECT_EQ(model_api_url(env), "https://api.stored/");

  write_config("{ not json");
  // A config that cannot be parsed falls back to the variable, and a blank variable counts as
  // unset.
  EXPECT_EQ(model_api_url(env), "http://127.0.0.1:9");
  env.env_snapshot["KIV_API_URL"] = "   ";
  EXPECT_EQ(model_api_url(env), default_api_url());
}

}  // namespace
