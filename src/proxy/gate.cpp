#include "proxy/gate.h"

#include <charconv>
#include <string>
#include <vector>

#include "proto/json.h"
#include "proxy/proxy_state.h"
#include "text.h"

namespace {

constexpr std::string_view kWebPageMessage = "kiv's proxy doesn't answer web pages.";
constexpr std::string_view kWrongKeyMessage =
    "This isn't kiv's local key. Set the tool's API key command to `kiv token`, or run "
    "`kiv setup <tool> --apply` again.";
constexpr std::string_view kNotFoundMessage = "kiv's proxy only forwards the model API, under /v1/.";
constexpr std::string_view kUnreadableMessage = "kiv's proxy couldn't read this request.";
constexpr std::string_view kDotSegmentMessage = "kiv's proxy doesn't accept . or .. segments in a request's path.";

// "127.0.0.1:port" or "localhost:port", exactly.
bool host_matches(std::optional<std::string_view> host, std::uint16_t port) {
  // An absent or unreadable Host becomes "", which has no colon and so fails.
  const std::string_view text = readable_header(host).value_or("");
  // The last colon splits name from port: "localhost:8080" gives "localhost" and "8080";
  // "[::1]:8080" gives the name "[::1]", which is refused.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = text.substr(0, colon);
  // Eight bytes hold the at most five digits of a uint16_t.
  char digits[8];
  const char* end = std::to_chars(digits, digits + sizeof digits, port).ptr;
  // The port text must equal to_chars' digits exactly, so "localhost:08080" or a trailing blank
  // fails.
  return (name == "127.0.0.1" || name == "localhost") &&
         text.substr(colon + 1) == std::string_view(digits, static_cast<std::size_t>(end - digits));
}

// The transfer codings of all Transfer-Encoding lines, in order, without
// the list's blanks and empty elements.
std::vector<std::string_view> transfer_codings(const std::vector<std::string_view>& values) {
  std::vector<std::string_view> codings;
  for (std::string_view value : values) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      // "gzip, chunked" yields "gzip" then "chunked"; ", ," yields nothing.
      const std::string_view coding = trim_blanks(value.substr(0, comma));
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return codings;
}

// A request whose body can't be delimited for sure, or whose Host is
// ambiguous, is refused before anything else and its connection closed: what
// follows it on the connection can't be told apart from its body.
std::optional<ProxyAnswer> framing_refusal(const GateRequest& request) {
  if (request.host_lines > 1) {
    return json_error_response(400, "api_error",
                               "kiv's proxy doesn't accept a request with more than one Host header.");
  }
  if (request.transfer_encodings.empty()) return std::nullopt;
  // version holds 11 for HTTP/1.1, so anything below means HTTP/1.0 or older.
  if (request.version < 11) {
    return json_error_response(400, "api_error",
                               "kiv's proxy doesn't accept Transfer-Encoding in an HTTP/1.0 request.");
  }
  const std::vector<std::string_view> codings = transfer_codings(request.transfer_encodings);
  // "chunked, gzip" fails here with 400; "gzip, chunked" passes here but fails below with 501.
  // Only a single "chunked" in any case gets through.
  if (codings.empty() || !ascii_iequals(codings.back(), "chunked")) {
    return json_error_response(400, "api_error",
                               "kiv's proxy can't tell where this request's body ends: its last transfer coding "
                               "isn't chunked.");
  }
  if (codings.size() > 1) {
    return json_error_response(501, "api_error", "kiv's proxy only accepts the chunked transfer coding.");
  }
  return std::nullopt;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// "." or "%2e" (either case) at the front of `text`: the length it takes, else 0.
std::size_t dot_at(std::string_view text) {
  if (text.starts_with('.')) return 1;
  // "%2" alone, at length 2, is not a dot.
  if (text.size() >= 3 && text[0] == '%' && text[1] == '2' && (text[2] == 'e' || text[2] == 'E')) return 3;
  return 0;
}

bool is_dot_segment(std::string_view segment) {
  const std::size_t first = dot_at(segment);
  if (first == 0) return false;
  segment.remove_prefix(first);
  if (segment.empty()) return true;
  const std::size_t second = dot_at(segment);
  // The second dot must end the segment: "..", ".%2e" and "%2E." are dot segments, "..." and ".a"
  // are not.
  return second != 0 && second == segment.size();
}

ProxyAnswer health_answer(std::string_view fingerprint) {
  proto::json::CompactWriter writer;
  // The body is {"kiv": fingerprint}, so a caller can tell which proxy build and settings
  // answered.
  writer.begin_object().key("kiv").string(fingerprint).end_object();
  ProxyAnswer answer;
  answer.status = 200;
  answer.headers.emplace_back("content-type", "application/json");
  answer.body = writer.take();
  return answer;
}

// A plain answer keeps the connection for the next request; refuse_and_close sets close so it ends
// after the answer.
GateDecision answer(ProxyAnswer a) { return {GateDecision::Kind::Answer, std::move(a), false, {}}; }
GateDecision refuse_and_close(ProxyAnswer a) { return {GateDecision::Kind::Answer, std::move(a), true, {}}; }

}  // namespace

std::optional<std::string_view> readable_header(std::optional<std::string_view> raw) {
  if (!raw || !is_visible_ascii_or_tab(*raw)) return std::nullopt;
  return raw;
}

std::optional<std::string_view> offered_key(const GateRequest& request) {
  // A readable x-api-key wins even when Authorization is also sent; an unreadable one falls
  // through to Authorization.
  if (const auto key = readable_header(request.x_api_key)) return trim_blanks(*key);
  const auto authorization = readable_header(request.authorization);
  if (!authorization) return std::nullopt;
  const std::size_t space = authorization->find(' ');
  // "Bearer abc" gives "abc"; "Basic abc", or "Bearer" with no space, gives none.
  if (space == std::string_view::npos || !ascii_iequals(authorization->substr(0, space), "bearer")) {
    return std::nullopt;
  }
  return trim_blanks(authorization->substr(space + 1));
}

RequestTarget split_request_target(std::string_view target) {
  RequestTarget split;
  std::size_t path_start = 0;
  if (!target.starts_with('/')) {
    const std::size_t colon = target.find("://");
    // Such a target keeps an empty path, which matches no route and ends in the 404.
    if (colon == std::string_view::npos || colon == 0) return split;  // "*", an authority: no path
    const std::string_view scheme = target.substr(0, colon);
    for (const char c : scheme) {
      if (!is_scheme_char(c)) return split;
    }
    split.absolute = true;
    if (!ascii_iequals(scheme, "http") && !ascii_iequals(scheme, "https")) {
      split.malformed = true;
      return split;
    }
    const std::size_t authority_start = colon + 3;
    path_start = target.find_first_of("/?", authority_start);
    if (path_start == std::string_view::npos) path_start = target.size();
    split.authority = target.substr(authority_start, path_start - authority_start);
  }
  split.origin_form = target.substr(path_start);
  split.path = split.origin_form.substr(0, split.origin_form.find('?'));
  if (split.path.empty()) split.path = "/";
  return split;
}

bool has_dot_segment(std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    // In "/v1/../x" the segments are "", "v1", "..": the third one matches.
    if (is_dot_segment(path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

GateDecision gate_request(const GateContext& context, const GateRequest& request) {
  // Framing comes before every other check, so a request whose end can't be found never leaves its
  // connection open.
  if (auto refusal = framing_refusal(request)) return refuse_and_close(std::move(*refusal));
  const RequestTarget target = split_request_target(request.target);
  // An absolute-form target names the host as well: both must be this proxy.
  if (!host_matches(request.host, context.port) ||
      (target.absolute && !target.malformed && !host_matches(target.authority, context.port))) {
    return answer(json_error_response(403, "permission_error",
                                      "kiv's proxy only answers at 127.0.0.1:" + std::to_string(context.port) + "."));
  }
  // Any Origin header, whatever its value, is refused.
  if (request.origin) return answer(json_error_response(403, "permission_error", kWebPageMessage));
  const auto key = offered_key(request);
  if (!key || !context.local_key.equals(*key)) {
    return answer(json_error_response(401, "authentication_error", kWrongKeyMessage));
  }
  // A malformed target is refused only after the key check, so a caller without the key gets 401
  // either way.
  if (target.malformed) return answer(json_error_response(400, "api_error", kUnreadableMessage));
  if (has_dot_segment(target.path)) return answer(json_error_response(400, "api_error", kDotSegmentMessage));
  const std::string_view path = target.path;
  // Methods compare case-sensitively: "get" reaches the 404.
  if (request.method == "GET" && path == "/kiv/health") return answer(health_answer(context.fingerprint));
  if (request.method == "POST" && path == "/kiv/stop") {
    ProxyAnswer stopped;
    stopped.status = 204;
    return {GateDecision::Kind::Stop, std::move(stopped), false, {}};
  }
  // Dispatch looks at the path without its query, but the forwarded target keeps the query and
  // drops an absolute form's scheme and authority; it views the request's bytes.
  if (path.starts_with("/v1/")) return {GateDecision::Kind::Forward, {}, false, target.origin_form};
  return answer(json_error_response(404, "not_found_error", kNotFoundMessage));
}

GateDecision handle_proxy_request(ProxyState& state, const GateRequest& request) {
  GateDecision decision = gate_request({state.port, state.local_key, state.fingerprint}, request);
  if (decision.kind == GateDecision::Kind::Stop) {
    // The stop is signalled here, and the decision still carries the 204 for the caller to send.
    state.stop_signal.notify();
    decision.kind = GateDecision::Kind::Answer;
  }
  return decision;
}
