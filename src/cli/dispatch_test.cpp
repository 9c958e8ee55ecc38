/*
 * Tests the command dispatcher and the error reporter by capturing standard output and standard
 * error around each call. Each dispatch test builds a run context whose config directory does not
 * exist and whose environment snapshot holds only the variables it names. The update test checks
 * that an automatic run stays silent when automatic updates are off. The service test checks
 * install, uninstall and status where there is no login service. The report tests pin the exact
 * one-line "kiv: " form of several errors.
 */
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include "cli/report.h"
#include "platform/os.h"
#include "service/service.h"

namespace {

// A run context pointed at a config directory that does not exist, with an environment snapshot
// that is exactly `vars` and nothing more.
AppEnv env_with(std::map<std::string, std::string> vars) {
  AppEnv env;
  env.config_dir = "/nonexistent/kiv-test";
  env.env_snapshot = std::move(vars);
  return env;
}

TEST(DispatchUpdate, AutoRunEndsAtOnceWhenAutomaticUpdatesAreOff) {
  // Zero bare, padded with blanks, and wrapped in a tab and a newline: all three must read as off,
  // so the value is compared after trimming whitespace.
  for (const char* value : {"0", " 0 ", "\t0\n"}) {
    SCOPED_TRACE(testing::PrintToString(value));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Success with both streams empty shows the automatic run ended without printing anything.
    Result<> done = dispatch(env_with({{"KIV_AUTO_UPDATE", value}}), UpdateArgs{.auto_ = true});
    EXPECT_TRUE(done.has_value());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// Windows has no login service: the run context of a Windows build says
// OtherOs, install and uninstall print nothing and fail with the
// not-available text (status 1), and status says so beside the proxy line.
TEST(DispatchService, WithoutALoginServiceInstallFailsAndStatusSaysSo) {
  if (kBuildOs == BuildOs::Windows) {
    EXPECT_EQ(AppEnv().os_kind, OsKind::OtherOs);
  }
  // Port 9 is what the expected status line shows as the proxy address; the file keystore points
  // at a path that does not exist.
  AppEnv env = env_with({{"KIV_PROXY_PORT", "9"}, {"KIV_KEYSTORE", "file"}});
  env.os_kind = OsKind::OtherOs;
  env.secrets_path = "/nonexistent/kiv-test/secrets.json";
  env.keystore = Keystore::file(env.secrets_path);
  // Install and uninstall must both fail the same way, with the not-available text and exit status
  // 1, before writing anything to standard output.
  for (const auto action : {ServiceAction::Install, ServiceAction::Uninstall}) {
    SCOPED_TRACE(static_cast<int>(action));
    testing::internal::CaptureStdout();
    Result<> done = dispatch(env, ServiceArgs{action});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().text(), kServiceNotAvailable);
    EXPECT_EQ(done.error().exit_status(), 1);
  }
  testing::internal::CaptureStdout();
  // Status still succeeds without a login service: it reports the service as not available and
  // goes on to the proxy line.
  EXPECT_TRUE(dispatch(env, ServiceArgs{ServiceAction::Status}).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Service:    not available on this OS\nProxy:      not running at http://127.0.0.1:9\n");
}

TEST(ReportError, WritesOneLineWithThePrefix) {
  // The relay case shows the message being cleaned: "  slow down.. " loses its surrounding blanks
  // and its trailing dots, and the status 429 goes in parentheses.
  const std::pair<AppError, std::string> cases[] = {
      {AppError::failed("couldn't read /x: No such file or directory"),
       "kiv: couldn't read /x: No such file or directory\n"},
      {AppError::relay_refused("  slow down.. ", 429), "kiv: the relay refused the request (429): slow down\n"},
      {AppError::not_paired(),
       "kiv: not paired: open Account > Set up a coding tool in the Velmora web app, then run `kiv pair <code>`\n"},
  };
  for (const auto& [error, line] : cases) {
    SCOPED_TRACE(line);
    testing::internal::CaptureStderr();
    report_error(error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
  }
}

TEST(ReportError, DeviceRemovedStartsWithItsSentence) {
  testing::internal::CaptureStderr();
  report_error(AppError::device_removed());
  const std::string err = testing::internal::GetCapturedStderr();
  // Only the first line is pinned, so any text after the device-removed sentence is left free.
  EXPECT_TRUE(err.starts_with("kiv: " + AppError::device_removed().text() + "\n")) << err;
}

}  // namespace
