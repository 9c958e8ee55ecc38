#include "http/proxies.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NoProxyTest, MatchesAsLibcurlDoes) {
  struct Case {
    const char* list;
    const char* host;
    bool direct;
  };
  const Case cases[] = {
      {"*", "api.velmora.com", true},
      {"velmora.com", "api.velmora.com", true},
      {".velmora.com", "api.velmora.com", true},
      {"velmora.com", "velmora.com", true},
      {"VELMORA.com", "api.velmora.COM", true},
      {"mora.com", "api.velmora.com", false},
      {"example.com, velmora.com", "api.velmora.com", true},
      {"example.com velmora.com", "api.velmora.com", true},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"::1", "[::1]", true},
      {"", "api.velmora.com", false},
      {"*.velmora.com", "api.velmora.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    EXPECT_EQ(no_proxy_matches(c.list, c.host), c.direct);
  }
}

}  // namespace
