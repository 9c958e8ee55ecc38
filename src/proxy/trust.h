// Trust in the model API: the release's key pins, the TLS settings that check
// a server against the public roots and then against those pins, and the
// settings of the model-API HTTP client (libcurl). The pins are SHA-256
// digests of the server's DER SubjectPublicKeyInfo in padded standard base64;
// libcurl compares them (CURLOPT_PINNEDPUBLICKEY) only after the chain and the
// host name have passed, so an untrusted chain is reported as such, never as a
// pin mismatch.
//
// Everything here is immutable once built and safe to share between threads;
// configure() only sets options on the handle it is given.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "proto/digest.h"

typedef void CURL;
struct Config;

struct ModelApiTrust {
  std::vector<std::string> pins;
  std::optional<std::filesystem::path> test_ca;
};

// The built-in pin text split at commas, each part trimmed, empty parts dropped.
ModelApiTrust trust_from_pin_text(std::string_view text);
// The trust of this build: its built-in pins, no test CA.
ModelApiTrust release_trust();

// The pin form of a key: base64 (padded) of the SHA-256 of its DER SubjectPublicKeyInfo.
std::string spki_pin(std::span<const std::uint8_t> spki_der);

// The text that a key-pin mismatch reports.
inline constexpr std::string_view kPinMismatchMessage = "the model API's key doesn't match kiv's pins";

// TLS settings for a pinned connection: the trust anchors (PEM, kept alive by
// the config) and the pin list in libcurl's "sha256//...;sha256//..." form.
struct PinnedTlsConfig {
  std::string roots_pem;
  std::string pinned_public_key;
  // Sets the roots (only these count: no system CA file or folder), peer and
  // host verification, TLS 1.2 and 1.3 with the program's suites and groups,
  // and the pins.
  void apply(CURL* handle) const;
};

Result<PinnedTlsConfig> pinned_tls_config(const std::vector<std::string>& pins,
                                          const std::optional<std::filesystem::path>& test_ca);

// The settings of the model-API client, applied to each of its easy handles.
struct ModelApiClient {
  std::optional<PinnedTlsConfig> tls;  // none for an "http://" model API
  std::chrono::milliseconds connect_timeout{15000};
  // User agent, connect time-out (no whole-request time-out), up to 10
  // redirects (an https model API is only ever redirected to https), proxies
  // from the environment, and the TLS settings.
  void configure(CURL* handle) const;
};

// The client for the configuration's api_url: "https://" gets the release's
// pinned TLS, "http://" none; any other address is Misconfigured.
Result<ModelApiClient> model_api_client(const Config& config);
// The same from the address and the trust (what model_api_client uses).
Result<ModelApiClient> model_api_client_for(std::string_view api_url, const ModelApiTrust& trust);
