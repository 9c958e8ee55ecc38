// The TLS policy every HTTPS client of the program shares (the relay client,
// the model-API and release clients, the proxy's upstream): TLS 1.2 or later,
// the suites and groups below, and only the program's own trust anchors (the
// built-in public roots, compiled in from Debian's ca-certificates bundle, or
// in a test build a test CA file instead). Thread-safe; the texts and stores
// returned live for the whole process.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "error.h"

// TLS 1.3 suites, then the TLS 1.2 suites, in order of preference, and the
// key-exchange groups (OpenSSL's names and list syntax).
std::string_view tls13_suites();
std::string_view tls12_suites();
std::string_view tls_groups();

// Sets TLS 1.2 as the lowest version and the suites and groups above; the
// first option that libcurl refuses.
CURLcode set_tls_policy(CURL* handle);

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
// store and libcurl's global set-up do).
void load_openssl_config_once();

// Makes the handle trust exactly `store` (from shared_root_store): no system
// bundle or folder, and each new connection's TLS context gets the store by
// reference instead of parsing PEM text again, with libcurl's chain rules
// (trusted issuers first; a trusted intermediate ends a chain). The first
// option that libcurl refuses.
CURLcode use_root_store(CURL* handle, X509_STORE* store);
