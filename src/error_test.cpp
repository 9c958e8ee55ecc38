#include "error.h"

#include <gtest/gtest.h>

namespace {

struct SentenceCase {
  AppError error;
  std::string text;
  int status;
};

TEST(AppError, EverySentenceAndStatus) {
  const SentenceCase cases[] = {
      {AppError::not_paired(),
       "not paired: open Account > Set up a coding tool in the Velmora web app, then run `kiv "
       "pair <code>`",
       2},
      {AppError::already_paired(), "this machine is already paired: run `kiv unpair` first to pair it again", 1},
      {AppError::not_a_pairing_code(),
       "that doesn't look like a pairing code: it's 8 letters and digits, shown in the Velmora "
       "web app under Account > Set up a coding tool",
       1},
      {AppError::pairing_failed(" code expired. "),
       "pairing failed: code expired. Pairing codes work once and expire after 10 minutes; get "
       "a new one from Account > Set up a coding tool",
       1},
      {AppError::plan_not_paid(""), "plan not paid (): choose a plan in the Velmora web app, then try again", 3},
      {AppError::account_suspended(), "this account is suspended and can't get new credentials", 3},
      {AppError::device_removed(),
       "device removed, pair again: this computer's Velmora device link was removed, because it "
       "went unused for 30 days or because it was removed in Account in the Velmora web app. Run "
       "`kiv unpair`, then pair again from Account > Set up a coding tool in the Velmora web app",
       4},
      {AppError::daily_limit(std::nullopt),
       "this device has already collected 3 credentials today, the daily limit; it can get a new "
       "one after midnight UTC",
       1},
      {AppError::daily_limit(7199),
       "this device has already collected 3 credentials today, the daily limit; it can get a new "
       "one in 1 h 59 min",
       1},
      {AppError::clock_skew(), "this computer's clock is more than 2 minutes off; fix the system time and try again",
       1},
      {AppError::wrong_day("day 20000 is not today."),
       "the relay refused today's date: day 20000 is not today. Check this computer's date and "
       "time zone",
       1},
      {AppError::relay_unreachable("https://relay.example (timed out)"),
       "relay unreachable: couldn't connect to https://relay.example (timed out). Check your "
       "connection and try again",
       5},
      {AppError::relay_refused("  slow down.. ", 429), "the relay refused the request (429): slow down", 1},
      {AppError::invalid_credential("bad signature."), "the relay sent an invalid credential: bad signature.", 1},
      {AppError::keychain_unavailable("no bus"),
       "the OS keychain isn't available (no bus). On Linux, start a Secret Service such as "
       "gnome-keyring or KeePassXC. On a headless machine you can set KIV_KEYSTORE=file to keep "
       "secrets in ~/.config/kiv/secrets.json (mode 0600, not encrypted)",
       1},
      {AppError::keychain_failed("corrupt."), "couldn't use the keychain: corrupt.", 1},
      {AppError::failed("disk full."), "disk full.", 1},
      {AppError::misconfigured("bad url."), "bad url.", 1},
      {AppError::update_failed("no release."), "couldn't update kiv: no release.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.exit_status(), c.status);
  }
}

TEST(AppError, WaitText) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 seconds"},     {59, "59 seconds"},  {60, "1 minutes"},    {90, "1 minutes"},
      {3599, "59 minutes"}, {3600, "1 h 0 min"}, {7199, "1 h 59 min"}, {90061, "25 h 1 min"},
  };
  for (const auto& [secs, text] : cases) {
    SCOPED_TRACE(secs);
    EXPECT_EQ(wait_text(secs), text);
  }
}

TEST(AppError, RelayMessageTrimming) {
  const std::pair<const char*, const char*> cases[] = {
      {"  two stops.. ", "two stops"},
      {"stop, blank, stop. .", "stop, blank, stop. "},
      {"...", ""},
      {"\u00a0no-break\u3000", "no-break"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(trim_relay_message(in), out);
  }
  // The carried value is kept; only the sentence is trimmed.
  AppError e = AppError::wrong_day(" x. ");
  EXPECT_EQ(e.message, " x. ");
}

Result<int> half(int x) {
  if (x % 2 != 0) return AppError::failed("odd");
  return x / 2;
}

Result<int> quarter(int x) {
  int h = KIV_TRY(half(x));
  return KIV_TRY(half(h));
}

TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "odd");
}

}  // namespace
