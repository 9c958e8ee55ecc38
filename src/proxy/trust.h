// Trust in the model API: the release's key pins, and the TLS settings that
// check a server against the public roots and then against those pins. The
// pins are SHA-256 digests of the server's DER SubjectPublicKeyInfo in padded
// standard base64; the upstream client compares the leaf's key with them only
// after the chain and the host name have passed, so an untrusted chain is
// reported as such, never as a pin mismatch, and before any request byte is
// sent.
//
// Everything here is immutable once built and safe to share between threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "proto/digest.h"

typedef void CURL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;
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

// TLS settings for a pinned connection: the trust anchors (PEM, alive for the
// life of the process) and the pins.
struct PinnedTlsConfig {
  std::string_view roots_pem;
  std::vector<std::string> pins;
  std::optional<std::filesystem::path> test_ca;  // where roots_pem came from, when not built in
  X509_STORE* root_store = nullptr;              // the same roots parsed once (borrowed, process-wide)
  // For a libcurl client (the release downloads): the roots (only these
  // count: no system CA file or folder), peer and host verification, TLS 1.2
  // and 1.3 with the program's suites and groups, and the pins as
  // CURLOPT_PINNEDPUBLICKEY, which libcurl checks after the chain and name.
  void apply(CURL* handle) const;
};

Result<PinnedTlsConfig> pinned_tls_config(const std::vector<std::string>& pins,
                                          const std::optional<std::filesystem::path>& test_ca);

// The OpenSSL client context for these settings: only their roots count (no
// system CA file or folder), peer verification on, TLS 1.2 and 1.3 with the
// program's suites and groups. Built once per set of roots and shared by the
// whole process, so the roots are parsed once, not per connection.
Result<std::shared_ptr<SSL_CTX>> pinned_tls_context(const PinnedTlsConfig& config);

// Whether the leaf certificate's key is one of the pins.
bool leaf_key_is_pinned(const PinnedTlsConfig& config, X509* leaf);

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
