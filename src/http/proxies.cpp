#include "http/proxies.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <optional>

#include "proto/base64url.h"
#include "secret.h"
#include "text.h"

namespace asio = boost::asio;

std::string_view HttpProxies::for_target(bool tls, std::string_view host) const {
  const std::string& proxy = tls ? https : http;
  if (proxy.empty() || no_proxy_matches(no_proxy, host)) return {};
  return proxy;
}

HttpProxies HttpProxies::from_environment() {
  const auto first = [](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') return std::string(value);
    }
    return std::string();
  };
  HttpProxies proxies;
  // HTTP_PROXY in capitals is not read: a CGI program's Proxy header sets it.
  proxies.http = first({"http_proxy", "all_proxy", "ALL_PROXY"});
  proxies.https = first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  proxies.no_proxy = first({"no_proxy", "NO_PROXY"});
  return proxies;
}

namespace {

std::optional<std::uint32_t> ipv4_value(std::string_view text) {
  boost::system::error_code error;
  const auto address = asio::ip::make_address_v4(std::string(text), error);
  if (error) return std::nullopt;
  return address.to_uint();
}

bool entry_matches(std::string_view entry, std::string_view host) {
  if (entry == "*") return true;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const auto network = ipv4_value(entry.substr(0, slash));
    const auto address = ipv4_value(host);
    unsigned bits = 0;
    const auto digits = entry.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (!network || !address || ec != std::errc() || end != digits.data() + digits.size() || bits > 32) {
      return false;
    }
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (*network & mask) == (*address & mask);
  }
  if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
  while (entry.starts_with('.')) entry.remove_prefix(1);
  while (entry.ends_with('.')) entry.remove_suffix(1);
  while (host.ends_with('.')) host.remove_suffix(1);
  if (entry.empty()) return false;
  if (ascii_iequals(entry, host)) return true;
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         ascii_iequals(host.substr(host.size() - entry.size()), entry);
}

}  // namespace

bool no_proxy_matches(std::string_view list, std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  while (!list.empty()) {
    const std::size_t end = list.find_first_of(", \t");
    const std::string_view entry = list.substr(0, end);
    if (!entry.empty() && entry_matches(entry, host)) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

namespace {

// The address as an error may show it: whatever comes before its last "@"
// (the user info, with any "@" a password holds unencoded) is left out.
std::string without_user_info(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  return std::string(text.substr(0, start)).append(text.substr(at + 1));
}

// Whether the address reads one way only. An unencoded "@", "/", "?" or "#"
// in a password shifts where the host starts or ends, and the parse would
// then name a host inside the password; each such shape is refused here.
bool reads_whole(std::string_view url, const boost::urls::url_view& parsed) {
  if (std::count(url.begin(), url.end(), '@') > 1) return false;
  // An empty port means the default, as RFC 3986 has it; "0" or one past
  // 65535 (which port_number gives as 0) is no port to connect to.
  if (parsed.has_port() && !parsed.port().empty() && parsed.port_number() == 0) return false;
  const std::string_view path = parsed.encoded_path();
  return (path.empty() || path == "/") && !parsed.has_query() && !parsed.has_fragment();
}

}  // namespace

std::expected<ProxyRoute, std::string> parse_proxy(std::string_view text) {
  std::string url(trim_blanks(text));
  if (url.find("://") == std::string::npos) url = "http://" + url;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() || !reads_whole(url, *parsed)) {
    return std::unexpected("the proxy address " + without_user_info(text) + " is malformed");
  }
  if (ascii_lower(parsed->scheme()) != "http") {
    return std::unexpected("the proxy scheme " + std::string(parsed->scheme()) + " isn't supported");
  }
  ProxyRoute route;
  route.host = parsed->host_type() == boost::urls::host_type::ipv6 ? parsed->host_ipv6_address().to_string()
                                                                   : std::string(parsed->host());
  // libcurl's default proxy port, also for an empty one.
  route.port = parsed->has_port() && !parsed->port().empty() ? parsed->port_number() : 1080;
  if (parsed->has_userinfo()) {
    // Each text is made at its full size: no reallocation leaves a copy behind.
    const std::string user = parsed->user();
    std::string password = parsed->password();
    std::string credentials;
    credentials.reserve(user.size() + 1 + password.size());
    credentials.append(user).append(":").append(password);
    wipe_string(password);
    std::string encoded = base64_encode(credentials);
    wipe_string(credentials);
    std::string value;
    value.reserve(6 + encoded.size());
    value.append("Basic ").append(encoded);
    wipe_string(encoded);
    route.authorization = Secret::adopt(value);
  }
  return route;
}
