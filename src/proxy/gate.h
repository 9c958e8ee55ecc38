// The request gate: every request to the proxy passes the host, origin and
// local-key checks here, in that order, then goes by its path to the health
// answer, the stop, the forwarding (paths under "/v1/") or the 404. Refusals
// are answers, never dropped connections. The gate keeps no state; it reads
// only fields of ProxyState that never change, and notifying the stop is safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "proxy/error_answer.h"
#include "secret.h"

struct ProxyState;

// What the gate reads of a request. Header values are the first value of each
// name, as received (raw bytes); none when the header is absent.
struct GateRequest {
  std::string_view method;
  std::string_view target;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> x_api_key;
  std::optional<std::string_view> authorization;
  // The framing, checked before anything else: how many Host lines came, every
  // Transfer-Encoding value in order, and the HTTP version (11 for 1.1).
  std::size_t host_lines = 1;
  std::vector<std::string_view> transfer_encodings;
  unsigned version = 11;
};

// The fixed values the gate checks against.
struct GateContext {
  std::uint16_t port = 0;
  const Secret& local_key;
  std::string_view fingerprint;
};

struct GateDecision {
  enum class Kind : std::uint8_t { Answer, Forward, Stop };
  Kind kind = Kind::Answer;
  ProxyAnswer answer;  // Answer and Stop: what to send
  // Answer: the request's framing can't be trusted, so nothing after it on the
  // connection can be either; the connection ends after the answer.
  bool close = false;
  // Forward: the request target to send on, in origin form (path and query).
  // It is the received target unless that came in absolute form.
  std::string_view target;
};

// The checks and the path dispatch, without side effects: a POST to
// /kiv/stop gives Stop with its 204 answer.
GateDecision gate_request(const GateContext& context, const GateRequest& request);

// gate_request on the state's values; a Stop notifies the state's stop_signal
// and becomes its Answer.
GateDecision handle_proxy_request(ProxyState& state, const GateRequest& request);

// A header value as text: every byte visible ASCII (0x20 to 0x7E) or a tab;
// otherwise the value counts as absent.
std::optional<std::string_view> readable_header(std::optional<std::string_view> raw);

// The key a request offers: x-api-key when readable, else a "bearer" (any
// case) authorization value split at its first space; trimmed of spaces and tabs.
std::optional<std::string_view> offered_key(const GateRequest& request);

// A request target split for dispatch. Origin form ("/path?query") and
// absolute form ("http://authority/path?query") have a path; anything else
// ("*", an authority alone) has none and is served nowhere.
struct RequestTarget {
  bool absolute = false;
  std::string_view authority;    // absolute form only
  std::string_view path;         // "/" when an absolute form has none; empty when there is no path at all
  std::string_view origin_form;  // the received path and query, as sent on
  bool malformed = false;        // an absolute form with a scheme other than http or https
};
RequestTarget split_request_target(std::string_view target);

// Whether a path has a "." or ".." segment, percent-encoded dots included.
// The gate refuses those rather than resolve them, so the path it dispatches
// is byte for byte the path the model API receives.
bool has_dot_segment(std::string_view path);
