// The proxy's own answers: an HTTP status, its header fields and a body. Every
// refusal and failure of the proxy is a JSON error in the model API's own
// shape, {"type":"error","error":{"type":...,"message":...}}, built by
// json_error_response. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

struct ProxyAnswer {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Status, content-type "application/json" and the compact error body.
ProxyAnswer json_error_response(std::uint16_t status, std::string_view error_type, std::string_view message);

// The 500 of a fault inside the proxy itself.
ProxyAnswer internal_error_answer();

// The status of a credential failure, by the kind of the error the credential
// job returned: 401, 402, 429 or 503.
std::uint16_t credential_failure_status(ErrorKind kind);
