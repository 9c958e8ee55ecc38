// The client's redirect policy (not for other folders): which answers are
// redirects, where they lead, which are followed, and the method after one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"

namespace http_client {

inline constexpr int kMaxRedirects = 10;

// Where a redirect answer (301, 302, 303, 307, 308 with a Location that
// resolves against `url`) leads; none for a final answer.
std::optional<std::string> redirect_target(std::uint16_t status, const std::vector<HttpField>& headers,
                                           const std::string& url);

// The failure that stops a redirect after `followed` others, to `next` from
// a target of the given scheme: too many, or one that changes the scheme.
std::optional<HttpFailure> refuse_redirect(int followed, bool from_tls, const std::string& next);

// As browsers and libcurl do: a 303 (to anything but HEAD) becomes a GET, and
// so does a POST after 301 or 302; the body is then not sent again.
bool redirect_turns_into_get(std::uint16_t status, std::string_view method);

}  // namespace http_client
