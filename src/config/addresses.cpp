/*
 * Builds service base addresses: the compiled-in defaults, trimming of trailing slashes, the web
 * app address derived from a relay address by swapping its host, a check on a URL before it is
 * handed to a page opener, and the choice of model API address from config, environment or
 * default.
 */
#include "config/addresses.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "config/app_env.h"
#include "config/config.h"
#include "proto/utf8.h"
#include "text.h"

namespace {

constexpr std::string_view kRelayPrefix = "relay.";

bool is_web_scheme(std::string_view scheme) {
  std::string lower = ascii_lower(scheme);
  return lower == "http" || lower == "https";
}

// The characters a page opener's command line could treat specially.
bool is_shell_safe(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // Rejects space, control bytes, DEL and every non-ASCII byte.
    if (byte < 33 || byte > 126) return false;
    if (std::string_view("&|<>^\"%`'").find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::string default_relay_url() { return KIV_DEFAULT_RELAY_URL; }
std::string default_api_url() { return KIV_DEFAULT_API_URL; }
std::string default_app_url() { return KIV_DEFAULT_APP_URL; }

std::string trim_base_url(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

std::string web_app_url_for_relay(std::string_view relay_url) {
  auto parsed = boost::urls::parse_uri(relay_url);
  // Needs an authority with a non-empty host; an address like mailto:relay.example.com has none.
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return default_app_url();
  boost::urls::url url(*parsed);
  std::string host(url.encoded_host());
  // Web hosts compare without regard to letter case, and are written in lower case.
  if (is_web_scheme(url.scheme())) host = ascii_lower(host);
  // Only a named host counts, not an IP address, and "relay." on its own leaves nothing to keep.
  if (url.host_type() != boost::urls::host_type::name || !host.starts_with(kRelayPrefix) ||
      host.size() == kRelayPrefix.size()) {
    return default_app_url();
  }
  try {
    url.set_encoded_host("app." + host.substr(kRelayPrefix.size()));
  } catch (const std::exception&) {
    return default_app_url();
  }
  url.set_encoded_path("");
  url.remove_query();
  url.remove_fragment();
  return trim_base_url(url.buffer());
}

bool is_openable_url(std::string_view text) {
  if (!is_shell_safe(text)) return false;
  auto parsed = boost::urls::parse_uri(text);
  return parsed && is_web_scheme(parsed->scheme()) && parsed->has_authority() && !parsed->encoded_host().empty();
}

std::string model_api_url(const AppEnv& env) {
  // The stored api_url is returned untrimmed; a config that fails to load or holds nothing falls
  // through to the environment.
  if (auto config = load_config(env.config_dir); config && *config) return (*config)->api_url;
  auto from_env = env_var(env, "KIV_API_URL");
  return trim_base_url(from_env ? *from_env : std::string_view(default_api_url()));
}
