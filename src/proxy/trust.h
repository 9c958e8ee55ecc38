// Trust in the model API: the release's key pins, and the TLS settings that
// check a server against the public roots and then against those pins (the
// pin check itself is the HTTP client's, http/tls.h).
//
// Everything here is immutable once built and safe to share between threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "http/tls.h"

struct Config;

struct ModelApiTrust {
  std::vector<std::string> pins;
  std::optional<std::filesystem::path> test_ca;
};

// The built-in pin text split at commas, each part trimmed, empty parts dropped.
ModelApiTrust trust_from_pin_text(std::string_view text);
// The trust of this build: its built-in pins, no test CA.
ModelApiTrust release_trust();

// The model API's TLS settings: its roots and the release's pins.
using PinnedTlsConfig = TlsConfig;

// The settings for these pins (at least one) and roots.
Result<PinnedTlsConfig> pinned_tls_config(const std::vector<std::string>& pins,
                                          const std::optional<std::filesystem::path>& test_ca);

// The settings of the model-API client.
struct ModelApiClient {
  std::optional<PinnedTlsConfig> tls;  // none for an "http://" model API
  std::chrono::milliseconds connect_timeout{15000};
};

// The client for the configuration's api_url: "https://" gets the release's
// pinned TLS, "http://" none; any other address is Misconfigured.
Result<ModelApiClient> model_api_client(const Config& config);
// The same from the address and the trust (what model_api_client uses).
Result<ModelApiClient> model_api_client_for(std::string_view api_url, const ModelApiTrust& trust);
