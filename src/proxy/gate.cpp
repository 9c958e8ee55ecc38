#include "proxy/gate.h"

#include <string>

#include "proto/json.h"
#include "proxy/server.h"
#include "text.h"

namespace {

constexpr std::string_view kWebPageMessage = "kiv's proxy doesn't answer web pages.";
constexpr std::string_view kWrongKeyMessage =
    "This isn't kiv's local key. Set the tool's API key command to `kiv token`, or run "
    "`kiv setup <tool> --apply` again.";
constexpr std::string_view kNotFoundMessage = "kiv's proxy only forwards the model API, under /v1/.";

bool host_matches(std::optional<std::string_view> host, std::uint16_t port) {
  const std::string_view text = readable_header(host).value_or("");
  const std::string suffix = ":" + std::to_string(port);
  return text == "127.0.0.1" + suffix || text == "localhost" + suffix;
}

std::string_view request_path(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

ProxyAnswer health_answer(std::string_view fingerprint) {
  proto::json::CompactWriter writer;
  writer.begin_object().key("kiv").string(fingerprint).end_object();
  ProxyAnswer answer;
  answer.status = 200;
  answer.headers.emplace_back("content-type", "application/json");
  answer.body = writer.take();
  return answer;
}

GateDecision answer(ProxyAnswer a) { return {GateDecision::Kind::Answer, std::move(a)}; }

}  // namespace

std::optional<std::string_view> readable_header(std::optional<std::string_view> raw) {
  if (!raw || !is_visible_ascii_or_tab(*raw)) return std::nullopt;
  return raw;
}

std::optional<std::string_view> offered_key(const GateRequest& request) {
  if (const auto key = readable_header(request.x_api_key)) return trim_blanks(*key);
  const auto authorization = readable_header(request.authorization);
  if (!authorization) return std::nullopt;
  const std::size_t space = authorization->find(' ');
  if (space == std::string_view::npos || !ascii_iequals(authorization->substr(0, space), "bearer")) {
    return std::nullopt;
  }
  return trim_blanks(authorization->substr(space + 1));
}

GateDecision gate_request(const GateContext& context, const GateRequest& request) {
  if (!host_matches(request.host, context.port)) {
    return answer(json_error_response(403, "permission_error",
                                      "kiv's proxy only answers at 127.0.0.1:" + std::to_string(context.port) + "."));
  }
  if (request.origin) return answer(json_error_response(403, "permission_error", kWebPageMessage));
  const auto key = offered_key(request);
  if (!key || !context.local_key.equals(*key)) {
    return answer(json_error_response(401, "authentication_error", kWrongKeyMessage));
  }
  const std::string_view path = request_path(request.target);
  if (request.method == "GET" && path == "/kiv/health") return answer(health_answer(context.fingerprint));
  if (request.method == "POST" && path == "/kiv/stop") {
    ProxyAnswer stopped;
    stopped.status = 204;
    return {GateDecision::Kind::Stop, std::move(stopped)};
  }
  if (path.starts_with("/v1/")) return {GateDecision::Kind::Forward, {}};
  return answer(json_error_response(404, "not_found_error", kNotFoundMessage));
}

GateDecision handle_proxy_request(ProxyState& state, const GateRequest& request) {
  GateDecision decision = gate_request({state.port, state.local_key, state.fingerprint}, request);
  if (decision.kind == GateDecision::Kind::Stop) {
    state.stop_signal.notify();
    decision.kind = GateDecision::Kind::Answer;
  }
  return decision;
}
