// Downloads of release files from kiv-sim over plain HTTP: the size limits,
// refused and broken answers, and the whole-request time-out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "testing/process.h"
#include "tests/e2e/forward_fixture.h"
#include "update/release.h"

namespace {

class ReleaseDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<kivtest::BackgroundProcess>(
        KIV_SIM_BIN,
        std::vector<std::string>{"--port", "0", "--release-key", KIV_SOURCE_DIR "/tests/kiv-sim/release-test-key.pem"});
    for (;;) {
      auto line = sim_->wait_for_line(std::chrono::seconds(20));
      ASSERT_TRUE(line.has_value()) << sim_->err();
      if (line->starts_with("url ")) url_ = line->substr(4);
      if (*line == "ready") break;
    }
  }
  void TearDown() override { sim_->stop(); }

  void control(const std::string& path, const std::string& json) {
    const auto port = static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
    EXPECT_EQ(e2e::http_call(port, {"POST", path, {"content-type: application/json"}, json, {}}).status, 200);
  }
  Result<std::string> download(const std::string& file, std::size_t limit, ReleaseClientOptions options = {}) {
    auto client = release_client_for(url_, {}, options);
    if (!client) return client.error();
    return download_release_file(*client, url_ + "/kiv/latest/" + file, limit);
  }

  std::unique_ptr<kivtest::BackgroundProcess> sim_;
  std::string url_;
};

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
    control("/sim/release", R"({"version":"0.1.6\n","pad_to":{"VERSION":)" + std::to_string(c.served) + "}}");
    auto body = download("VERSION", c.limit);
    if (c.accepted) {
      ASSERT_TRUE(body.has_value()) << body.error().text();
      EXPECT_EQ(body->size(), c.served);
      EXPECT_TRUE(body->starts_with("0.1.6\n"));
    } else {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error().kind, ErrorKind::UpdateFailed);
      EXPECT_EQ(body.error().message, url_ + "/kiv/latest/VERSION is larger than any kiv release file");
    }
  }
}

TEST_F(ReleaseDownload, RefusedBrokenAndSlowAnswers) {
  struct Case {
    const char* name;
    std::string fields;   // a switch on /kiv/latest/VERSION
    std::string message;  // a trailing "*" matches any rest
  };
  const std::string file = url_ + "/kiv/latest/VERSION";
  const Case cases[] = {
      {"404", R"("status":404)", file + " answered 404 Not Found"},
      {"503", R"("status":503)", file + " answered 503 Service Unavailable"},
      {"dropped", R"("broken":"close")", "couldn't reach " + file + ": *"},
      {"cut short", R"("broken":"short-body")", "couldn't download " + file + ": *"},
      {"slow", R"("delay_ms":3000)", "couldn't reach " + file + ": *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control("/sim/reset", "{}");
    control("/sim/switch", R"({"path":"/kiv/latest/VERSION",)" + c.fields + "}");
    auto body =
        download("VERSION", kSmallReleaseFileLimit, {std::chrono::milliseconds(5000), std::chrono::milliseconds(500)});
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind, ErrorKind::UpdateFailed);
    if (c.message.ends_with("*")) {
      EXPECT_TRUE(body.error().message.starts_with(c.message.substr(0, c.message.size() - 1))) << body.error().message;
    } else {
      EXPECT_EQ(body.error().message, c.message);
    }
  }
}

TEST_F(ReleaseDownload, PlainHttpIgnoresProxiesFromTheEnvironment) {
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  auto body = download("VERSION", kSmallReleaseFileLimit);
  ::unsetenv("http_proxy");
  ASSERT_TRUE(body.has_value()) << body.error().text();
  EXPECT_EQ(*body, "0.1.5\n");
}

TEST(ReleaseClient, AnHttpsAddressNeedsPins) {
  auto client = release_client_for("https://api.example", ModelApiTrust{});
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind, ErrorKind::Misconfigured);
  auto plain = release_client_for("http://127.0.0.1:1", ModelApiTrust{});
  ASSERT_TRUE(plain.has_value());
  auto unreachable = download_release_file(*plain, "http://127.0.0.1:1/kiv/latest/VERSION", 10);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().message.starts_with("couldn't reach http://127.0.0.1:1/kiv/latest/VERSION: "))
      << unreachable.error().message;
}

}  // namespace
