// Where a URL goes: its target, and the route (directly or through a proxy).
#include <boost/url/parse.hpp>

#include "http/connection.h"
#include "text.h"

namespace http_client {

std::expected<UrlParts, std::string> split_url(std::string_view url) {
  const auto malformed = [&] { return std::unexpected("the URL " + std::string(url) + " is malformed"); };
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return malformed();
  // By hand: find_first_of looks each byte up in the set with a call of its own.
  std::size_t authority_end = scheme_end + 3;
  while (authority_end < url.size() && url[authority_end] != '/' && url[authority_end] != '?' &&
         url[authority_end] != '#') {
    ++authority_end;
  }
  std::string_view rest = url.substr(authority_end);
  return UrlParts{url.substr(0, authority_end), rest.substr(0, rest.find('#'))};
}

bool is_sendable_path(std::string_view path) {
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return false;
  }
  return true;
}

bool is_sendable_host(std::string_view host) { return !host.empty() && is_sendable_path(host); }

std::expected<Target, TargetError> parse_target(std::string_view prefix) {
  const auto malformed = [] { return std::unexpected(TargetError::Malformed); };
  auto parsed = boost::urls::parse_uri(prefix);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return malformed();
  Target target;
  const std::string scheme = ascii_lower(parsed->scheme());
  if (scheme == "https") {
    target.tls = true;
  } else if (scheme != "http") {
    return std::unexpected(TargetError::Scheme);
  }
  const std::uint16_t default_port = target.tls ? 443 : 80;
  target.port = parsed->has_port() ? parsed->port_number() : default_port;
  if (parsed->has_port() && (parsed->port().empty() || target.port == 0)) return malformed();
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    target.host = parsed->host_ipv6_address().to_string();
    target.host_is_ip = true;
  } else {
    target.host = ascii_lower(parsed->host());
    target.host_is_ip = parsed->host_type() == boost::urls::host_type::ipv4;
  }
  // The host is decoded here and written as it is into a CONNECT request and
  // the TLS name: a control byte, a blank or NUL in it could carry a header.
  if (!is_sendable_host(target.host)) return malformed();
  target.host_header = std::string(parsed->encoded_host_address());
  if (parsed->host_type() == boost::urls::host_type::ipv6) target.host_header = "[" + target.host + "]";
  if (target.port != default_port) target.host_header += ":" + std::to_string(target.port);
  target.origin = (target.tls ? "https://" : "http://") + target.host_header;
  if (target.port == default_port) target.origin += ":" + std::to_string(target.port);
  return target;
}

}  // namespace http_client

using namespace http_client;

std::expected<Route, HttpFailure> HttpClientImpl::route_for(std::string_view url, const UrlParts& parts) const {
  auto target = parse_target(parts.prefix);
  if (!target) {
    const char* what =
        target.error() == TargetError::Malformed ? " is malformed" : " has a scheme other than http and https";
    return std::unexpected(failure(HttpFailure::Stage::Request, {"the URL " + std::string(url) + what}));
  }
  Route route{std::move(*target), std::nullopt, std::string(parts.prefix)};
  if (std::string_view proxy = options_.proxies.for_target(route.target.tls, route.target.host); !proxy.empty()) {
    auto parsed = parse_proxy(proxy);
    if (!parsed) return std::unexpected(failure(HttpFailure::Stage::Connect, {parsed.error()}));
    route.proxy = std::move(*parsed);
  }
  if (route.target.tls && tls_context_ == nullptr) {
    return std::unexpected(failure(HttpFailure::Stage::Request, {"kiv has no TLS settings for " + std::string(url)}));
  }
  return route;
}
