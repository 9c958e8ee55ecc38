/*
 * Tests the once-a-day opening of the Account page and the web-app error line. The browser opener
 * is recorded through the run context's command recorder rather than run. A fixed clock drives the
 * day stamp that the marker file stores. The tests check which opener command would run, what the
 * marker holds afterwards, and what reaches standard error.
 */
#include "relay/account_page.h"

#include <gtest/gtest.h>

#include <fstream>

#include "relay/relay_fixture.h"
#include "testing/environment.h"
#include "text.h"

namespace {

// Day 20000 plus 123 seconds, so the whole-day count written to the marker is "20000". Adding
// 86400 moves it to "20001".
constexpr std::uint64_t kNow = 20000ull * 86400 + 123;

// The config has no app_url, so the opened address is derived from the relay address; the first
// test expects app.example.test for relay.example.test.
struct AccountPageTest : ::testing::Test {
  PairedComputer computer{"https://relay.example.test"};
  std::shared_ptr<CommandRecorder> recorder = std::make_shared<CommandRecorder>();
  Config config;

  AccountPageTest() {
    computer.env.fixed_now = kNow;
    computer.env.command_recorder = recorder;
    computer.env.os_kind = OsKind::Linux;
    config.relay_url = "https://relay.example.test";
    config.api_url = "https://api.example.test";
    config.device_id = "dev";
    config.account_id = "acc";
  }
  std::filesystem::path marker() { return computer.env.config_dir / "web-app-opened"; }
  // Reads the marker's raw bytes, so a trailing newline would show. Yields nothing when the file
  // cannot be opened.
  std::optional<std::string> marker_text() {
    std::ifstream in(marker(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

}  // namespace

// The second call on the same day records nothing. The next day, with macOS and an app_url set,
// the stored address is opened and the marker is rewritten.
TEST_F(AccountPageTest, OpensTheDerivedAddressOncePerDay) {
  open_account_page_once(computer.env, config);
  open_account_page_once(computer.env, config);
  EXPECT_EQ(recorder->lines(),
            std::vector<std::string>{opener_line(OsKind::Linux, "https://app.example.test/#account")});
  EXPECT_EQ(marker_text(), "20000");
  computer.env.fixed_now = kNow + 86400;
  computer.env.os_kind = OsKind::MacOs;
  config.app_url = "https://web.example.test";
  open_account_page_once(computer.env, config);
  EXPECT_EQ(recorder->lines().back(), opener_line(OsKind::MacOs, "https://web.example.test/#account"));
  EXPECT_EQ(marker_text(), "20001");
}

// Each case builds a fresh computer and run context, so no marker or lock file carries over from
// the previous case.
TEST_F(AccountPageTest, SwitchAndMarkerCases) {
  struct Case {
    const char* name;
    std::optional<std::string> open_browser;
    std::optional<std::string> marker_before;
    bool opens;
    std::optional<std::string> marker_after;
  };
  const Case cases[] = {
      {"switched off", "0", std::nullopt, false, std::nullopt},
      {"switched off with blanks", " 0 ", std::nullopt, false, std::nullopt},
      {"\"false\" does not switch it off", "false", std::nullopt, true, "20000"},
      {"\"1\" opens", "1", std::nullopt, true, "20000"},
      {"today with a newline counts as today", std::nullopt, "20000\n", false, "20000\n"},
      {"yesterday is rewritten", std::nullopt, "19999", true, "20000"},
      {"garbage is another day", std::nullopt, "x", true, "20000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairedComputer fresh("https://relay.example.test");
    auto recorded = std::make_shared<CommandRecorder>();
    AppEnv env = clone_app_env(fresh.env);
    env.fixed_now = kNow;
    env.command_recorder = recorded;
    env.os_kind = OsKind::Linux;
    if (c.open_browser) env.env_snapshot["KIV_OPEN_BROWSER"] = *c.open_browser;
    auto marker_path = env.config_dir / "web-app-opened";
    // Planting the marker before the call is how the case simulates an earlier run.
    if (c.marker_before) std::ofstream(marker_path, std::ios::binary) << *c.marker_before;
    open_account_page_once(env, config);
    EXPECT_EQ(recorded->lines().size(), c.opens ? 1u : 0u);
    std::ifstream in(marker_path, std::ios::binary);
    std::optional<std::string> after;
    if (in) after = std::string((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(after, c.marker_after);
    // When the switch stops the opening, not even token.lock is created, because the switch is
    // read before the lock is taken.
    if (c.open_browser && !c.opens) {
      EXPECT_FALSE(std::filesystem::exists(env.config_dir / "token.lock"));
    }
  }
}

// Each address fails the openable check, and since that check comes before the marker write, no
// marker appears either.
TEST_F(AccountPageTest, UnsafeAddressesAreNeverOpened) {
  for (const char* app : {"https://app.example.test/a&calc", "https://app.example.test/\"x", "ftp://app.example.test",
                          "https://app.example.test/a b"}) {
    SCOPED_TRACE(app);
    config.app_url = app;
    open_account_page_once(computer.env, config);
    EXPECT_TRUE(recorder->lines().empty());
    EXPECT_EQ(marker_text(), std::nullopt);
  }
}

// A directory at the marker path makes the marker write fail, and because the marker is written
// before the opener runs, nothing opens. Once the directory is removed, a later call on the same
// day opens the page.
TEST_F(AccountPageTest, UnwritableMarkerOpensNothingAndRetriesLater) {
  std::filesystem::create_directories(marker());  // a directory where the marker should be
  open_account_page_once(computer.env, config);
  open_account_page_once(computer.env, config);
  EXPECT_TRUE(recorder->lines().empty());
  std::filesystem::remove(marker());
  open_account_page_once(computer.env, config);
  EXPECT_EQ(recorder->lines().size(), 1u);
}

TEST(WebAppErrorLine, NamesTheWebAppOrStaysSilent) {
  PairedComputer computer("https://relay.example.test");
  // web_app_error_line loads its own run context, and this variable points it at the paired
  // computer's config directory.
  kivtest::set_env("KIV_CONFIG_DIR", path_text(computer.env.config_dir));
  struct Case {
    const char* name;
    std::string app_line;
    std::string want;
  };
  const Case cases[] = {
      {"stored app_url as it is", "  \"app_url\": \"https://web.example.test\",\n",
       "kiv: Velmora web app: https://web.example.test/\n"},
      {"derived from the relay", "", "kiv: Velmora web app: https://app.example.test/\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewrites the config with the case's extra line; an empty line leaves app_url unset.
    computer.write_config("https://relay.example.test", c.app_line);
    ::testing::internal::CaptureStderr();
    web_app_error_line();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want);
  }
  // An unparsable config must leave standard error empty.
  std::ofstream(computer.env.config_dir / "config.json") << "{broken";
  ::testing::internal::CaptureStderr();
  web_app_error_line();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  kivtest::unset_env("KIV_CONFIG_DIR");
}
