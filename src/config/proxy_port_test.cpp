/*
 * A table test of the port rule through proxy_port: each case sets the variable or leaves it
 * unset, then expects a parsed port or the default.
 */
#include "config/proxy_port.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ProxyPortTest, PortRule) {
  // " 8080 " gives 8080, so outer spaces are trimmed before parsing, while inner ones ("80 80")
  // are refused. "0" is accepted as a port.
  const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> cases = {
      {std::nullopt, 47821}, {"", 47821},      {"  ", 47821},    {"abc", 47821},   {"-5", 47821},    {"+", 47821},
      {"-", 47821},          {"70000", 47821}, {"65536", 47821}, {" 8080 ", 8080}, {"+8080", 8080},  {"0", 0},
      {"0008080", 8080},     {"65535", 65535}, {"80 80", 47821}, {"++80", 47821},  {"8080x", 47821},
  };
  for (const auto& [value, port] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    AppEnv env;
    if (value) env.env_snapshot["KIV_PROXY_PORT"] = *value;
    EXPECT_EQ(proxy_port(env), port);
  }
  AppEnv env;
  EXPECT_EQ(proxy_base_url(env), "http://127.0.0.1:47821");
}

}  // namespace
