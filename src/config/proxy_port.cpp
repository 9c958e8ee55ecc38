/*
 * Reads the proxy port from the environment and falls back to a default when the value is unset or
 * does not parse; the base URL is built from that port.
 */
#include "config/proxy_port.h"

namespace {

constexpr std::uint16_t kDefaultPort = 47821;

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so the value never grows past 65535 and a long run of digits can't
    // overflow.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::uint16_t proxy_port(const AppEnv& env) {
  const auto text = env_var(env, "KIV_PROXY_PORT");
  if (!text) return kDefaultPort;
  return parse_port(*text).value_or(kDefaultPort);
}

std::string proxy_base_url(const AppEnv& env) { return "http://127.0.0.1:" + std::to_string(proxy_port(env)); }
