// The TLS policy every HTTPS client of the program shares (the relay client,
// the release downloads, the proxy's upstream): TLS 1.2 or later,
// the suites and groups below, and only the program's own trust anchors (the
// built-in public roots, compiled in from Debian's ca-certificates bundle, or
// in a test build a test CA file instead). Thread-safe; the texts and stores
// returned live for the whole process.
#pragma once

#include <openssl/x509.h>

typedef struct ssl_ctx_st SSL_CTX;

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// TLS 1.3 suites, then the TLS 1.2 suites, in order of preference, and the
// key-exchange groups (OpenSSL's names and list syntax).
std::string_view tls13_suites();
std::string_view tls12_suites();
std::string_view tls_groups();

// The built-in public roots as PEM text.
std::string_view builtin_roots_pem();

// The trust anchors as PEM text: the built-in public roots, or (only in a test
// build) the given test CA file instead. A release build refuses any test CA.
Result<std::string_view> public_root_store(const std::optional<std::filesystem::path>& test_ca);

// The same anchors as one OpenSSL store, parsed once per source and kept for
// the life of the process. Borrowed: hand it on with SSL_CTX_set1_cert_store,
// which takes its own reference.
Result<X509_STORE*> shared_root_store(const std::optional<std::filesystem::path>& test_ca);

// Reads OpenSSL's configuration file (OPENSSL_CONF or the system's), once per
// process; main skips it at start. Every TLS set-up runs it first (the root
// store does).
void load_openssl_config_once();

// The settings of one HTTPS client: the trust anchors (PEM, alive for the life
// of the process, and the same roots parsed once) and, optionally, key pins:
// SHA-256 digests of the server's DER SubjectPublicKeyInfo in padded standard
// base64. With pins, the leaf's key must be one of them, checked after the
// chain and the host name have passed (so an untrusted chain is reported as
// such, never as a pin mismatch) and before any request byte is sent.
struct TlsConfig {
  std::string_view roots_pem;
  std::vector<std::string> pins;                 // empty: any key the roots vouch for
  std::optional<std::filesystem::path> test_ca;  // where roots_pem came from, when not built in
  X509_STORE* root_store = nullptr;              // borrowed, process-wide
};

// The settings for the built-in roots (or a test CA in a test build) and these pins.
Result<TlsConfig> tls_config(std::vector<std::string> pins, const std::optional<std::filesystem::path>& test_ca);

// The OpenSSL client context for these settings' roots: only they count (no
// system CA file or folder), peer verification on, TLS 1.2 and 1.3 with the
// program's suites and groups. Built once per set of roots and shared by the
// whole process, so the roots are parsed once, not per connection.
Result<std::shared_ptr<SSL_CTX>> tls_context(const TlsConfig& config);

// The pin form of a key: base64 (padded) of the SHA-256 of its DER SubjectPublicKeyInfo.
std::string spki_pin(std::span<const std::uint8_t> spki_der);

// Whether the leaf certificate's key is one of the pins.
bool leaf_key_is_pinned(const TlsConfig& config, X509* leaf);

// The text that a key-pin mismatch reports.
inline constexpr std::string_view kPinMismatchMessage = "the model API's key doesn't match kiv's pins";
