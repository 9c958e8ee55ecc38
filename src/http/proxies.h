// The proxies of the environment, read as libcurl reads them: http_proxy for
// http targets (lower case only: a CGI program's Proxy header sets
// HTTP_PROXY), https_proxy or HTTPS_PROXY for https targets, then all_proxy or
// ALL_PROXY for both; no_proxy or NO_PROXY lists the hosts reached directly.
// Pure values, safe to share between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "secret.h"

struct HttpProxies {
  std::string http;      // for http:// targets; empty: none
  std::string https;     // for https:// targets
  std::string no_proxy;  // hosts reached directly
  static HttpProxies from_environment();
  // The proxy for a target, or empty when it is reached directly.
  std::string_view for_target(bool tls, std::string_view host) const;
};

// Whether a no_proxy list (comma- or blank-separated; "*" for every host)
// names the host: the host itself or a domain it is under, or an IPv4 range
// in CIDR form. Case-blind.
bool no_proxy_matches(std::string_view list, std::string_view host);

// An http proxy's address: where to connect, and its credentials.
struct ProxyRoute {
  std::string host;
  std::uint16_t port = 0;
  Secret authorization;  // "Basic ..." or empty
};

// A proxy address as the variables hold it ("host:port", "http://user:pass@host:port";
// the port defaults to 1080, as libcurl's does). Only http proxies are supported.
std::expected<ProxyRoute, std::string> parse_proxy(std::string_view text);
