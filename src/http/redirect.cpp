#include "http/redirect.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "http/connection.h"
#include "text.h"

namespace http_client {

namespace {

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<std::string> redirect_target(std::uint16_t status, const std::vector<HttpField>& headers,
                                           const std::string& url) {
  if (!is_redirect(status)) return std::nullopt;
  const HttpField* location = nullptr;
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, "location")) location = &h;
  }
  if (location == nullptr) return std::nullopt;
  auto base = boost::urls::parse_uri(url);
  auto reference = boost::urls::parse_uri_reference(location->value);
  if (!base || !reference) return std::nullopt;
  boost::urls::url next;
  if (!boost::urls::resolve(*base, *reference, next)) return std::nullopt;
  return std::string(next.buffer());
}

std::optional<HttpFailure> refuse_redirect(int followed, bool from_tls, const std::string& next) {
  if (followed == kMaxRedirects) {
    return failure(HttpFailure::Stage::Other,
                   {"Number of redirects hit maximum amount", "Maximum (10) redirects followed"});
  }
  const std::string scheme = ascii_lower(std::string_view(next).substr(0, next.find(':')));
  const char* from = from_tls ? "https" : "http";
  if (scheme != from) {
    return failure(HttpFailure::Stage::Other,
                   {"Unsupported protocol",
                    "the model API redirected to " + next + ", which kiv doesn't follow: it leaves " + from});
  }
  return std::nullopt;
}

bool redirect_turns_into_get(std::uint16_t status, std::string_view method) {
  return (status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST");
}

}  // namespace http_client
