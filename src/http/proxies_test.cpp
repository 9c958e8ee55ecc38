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

// A proxy address is read whole or refused: a password with an unencoded
// "@", "/", "?" or "#" would otherwise move the host into the password, and
// the request and part of the password would go there. The refusal never
// repeats the user info.
TEST(ParseProxyTest, ReadsTheWholeAddressOrRefusesIt) {
  struct Refused {
    const char* address;
    const char* shown;
  };
  const Refused refused[] = {
      {"http://probe:s3cr@localhost@127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://user:p@ssw0rd@proxy.corp:8080", "http://proxy.corp:8080"},
      {"user:p@ssw0rd@proxy.corp:8080", "proxy.corp:8080"},
      {"http://user:p#ssw0rd@proxy.corp:8080", "http://proxy.corp:8080"},
      {"http://user:p/ssw0rd@proxy.corp:8080", "http://proxy.corp:8080"},
      {"http://user:p?ssw0rd@proxy.corp:8080", "http://proxy.corp:8080"},
      {"http://proxy.corp:0", "http://proxy.corp:0"},
      {"http://proxy.corp:65536", "http://proxy.corp:65536"},
      {"http://proxy.corp:99999999999", "http://proxy.corp:99999999999"},
      {"http://proxy.corp:8080/squid", "http://proxy.corp:8080/squid"},
      {"http://proxy.corp:8080?x=1", "http://proxy.corp:8080?x=1"},
      {"http://proxy.corp:8080#top", "http://proxy.corp:8080#top"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.address);
    auto route = parse_proxy(c.address);
    ASSERT_FALSE(route);
    EXPECT_EQ(route.error(), std::string("the proxy address ") + c.shown + " is malformed");
  }

  struct Read {
    const char* address;
    const char* host;
    std::uint16_t port;
    const char* authorization;
  };
  const Read read[] = {
      {"http://user:p%40ssw0rd@proxy.corp:8080", "proxy.corp", 8080, "Basic dXNlcjpwQHNzdzByZA=="},
      {"http://user:p%2Fs%3Fs%23@proxy.corp:8080/", "proxy.corp", 8080, "Basic dXNlcjpwL3M/cyM="},
      {"probe@127.0.0.1:3128", "127.0.0.1", 3128, "Basic cHJvYmU6"},
      {" HTTP://[::1]:3128 ", "::1", 3128, ""},
      {"proxy.corp", "proxy.corp", 1080, ""},
      {"http://proxy.corp:", "proxy.corp", 1080, ""},
      {"http://proxy.corp:65535", "proxy.corp", 65535, ""},
  };
  for (const auto& c : read) {
    SCOPED_TRACE(c.address);
    auto route = parse_proxy(c.address);
    ASSERT_TRUE(route) << route.error();
    EXPECT_EQ(route->host, c.host);
    EXPECT_EQ(route->port, c.port);
    EXPECT_EQ(route->authorization.view(), c.authorization);
  }
}

}  // namespace
