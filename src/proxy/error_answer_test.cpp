/*
 * Checks json_error_response byte for byte and credential_failure_status kind by kind. Each
 * response case must keep its status, produce exactly the expected body and carry one header,
 * content-type application/json.
 */
#include "proxy/error_answer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(JsonErrorResponseTest, BodiesByteForByte) {
  struct Case {
    const char* name;
    std::uint16_t status;
    const char* type;
    std::string message;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"local key: backquotes and angle brackets stay", 401, "authentication_error",
       "This isn't kiv's local key. Set the tool's API key command to `kiv token`, or run `kiv setup <tool> --apply` "
       "again.",
       R"({"type":"error","error":{"type":"authentication_error","message":"This isn't kiv's local key. Set the tool's API key command to `kiv token`, or run `kiv setup <tool> --apply` again."}})"},
      {"host", 403, "permission_error", "kiv's proxy only answers at 127.0.0.1:47821.",
       R"({"type":"error","error":{"type":"permission_error","message":"kiv's proxy only answers at 127.0.0.1:47821."}})"},
      {"quotes, backslash and control characters escaped", 502, "api_error", "a \"b\" \\ c\nd\te\x01",
       R"({"type":"error","error":{"type":"api_error","message":"a \"b\" \\ c\nd\te\u0001"}})"},
      {"non-ASCII and slash unescaped", 413, "request_too_large",
       "gr\xC3\xB6\xC3\x9F"
       "e / \xE2\x82\xAC",
       "{\"type\":\"error\",\"error\":{\"type\":\"request_too_large\",\"message\":\"gr\xC3\xB6\xC3\x9F"
       "e / \xE2\x82\xAC\"}}"},
      {"empty message", 500, "api_error", "", R"({"type":"error","error":{"type":"api_error","message":""}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyAnswer answer = json_error_response(c.status, c.type, c.message);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    // ASSERT ends this case when the header count differs, so headers[0] is never read out of
    // range.
    ASSERT_EQ(answer.headers.size(), 1u);
    EXPECT_EQ(answer.headers[0].first, "content-type");
    EXPECT_EQ(answer.headers[0].second, "application/json");
  }
}

TEST(CredentialFailureStatusTest, ByKind) {
  // The first eight expectations follow the eight table entries in order. The last four expect
  // 503, the value for kinds past the table's end.
  const std::vector<std::pair<ErrorKind, std::uint16_t>> cases = {
      {ErrorKind::NotPaired, 401},        {ErrorKind::AlreadyPaired, 503},  {ErrorKind::NotAPairingCode, 503},
      {ErrorKind::PairingFailed, 503},    {ErrorKind::PlanNotPaid, 402},    {ErrorKind::AccountSuspended, 402},
      {ErrorKind::DeviceRemoved, 401},    {ErrorKind::DailyLimit, 429},     {ErrorKind::ClockSkew, 503},
      {ErrorKind::RelayUnreachable, 503}, {ErrorKind::KeychainFailed, 503}, {ErrorKind::UpdateFailed, 503},
  };
  for (const auto& [kind, status] : cases) {
    // The kind's number goes into the failure trace, since an enum value prints no name.
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_EQ(credential_failure_status(kind), status);
  }
}

}  // namespace
