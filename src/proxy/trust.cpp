#include "proxy/trust.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>

#include "config/config.h"
#include "http/tls.h"
#include "proto/base64url.h"
#include "proto/utf8.h"

#ifndef KIV_API_PINS
#error "KIV_API_PINS must be defined by the build"
#endif

namespace {

constexpr std::string_view kNoPinsMessage =
    "kiv has no pins for the model API, so it can't check it's talking to the real one. This build of kiv "
    "is incomplete; install a release";

// The text of OpenSSL's latest error, and its queue emptied.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "an unknown TLS library error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Result<std::shared_ptr<SSL_CTX>> build_context(const std::optional<std::filesystem::path>& test_ca) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) return AppError::misconfigured("couldn't set up TLS: " + openssl_error_text());
  SSL_CTX* ctx = context.get();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, tls12_suites().data()) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, tls13_suites().data()) != 1 ||
      SSL_CTX_set1_groups_list(ctx, tls_groups().data()) != 1) {
    return AppError::misconfigured("couldn't set up TLS: " + openssl_error_text());
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The process's one parsed copy of the roots; the context takes a reference.
  X509_STORE* store = KIV_TRY(shared_root_store(test_ca));
  SSL_CTX_set1_cert_store(ctx, store);
  // As libcurl does: a trusted intermediate ends a chain too.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  return context;
}

std::string curl_pin_list(const std::vector<std::string>& pins) {
  std::string list;
  for (const std::string& pin : pins) {
    if (!list.empty()) list += ';';
    list += "sha256//" + pin;
  }
  return list;
}

}  // namespace

void PinnedTlsConfig::apply(CURL* handle) const {
  // Each new connection takes the parsed store, not the PEM text parsed again.
  use_root_store(handle, root_store);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  set_tls_policy(handle);
  // libcurl copies the option's text.
  curl_easy_setopt(handle, CURLOPT_PINNEDPUBLICKEY, curl_pin_list(pins).c_str());
}

ModelApiTrust trust_from_pin_text(std::string_view text) {
  ModelApiTrust trust;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view part = trim_white_space(text.substr(0, comma));
    if (!part.empty()) trust.pins.emplace_back(part);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return trust;
}

ModelApiTrust release_trust() { return trust_from_pin_text(KIV_API_PINS); }

std::string spki_pin(std::span<const std::uint8_t> spki_der) {
  const Sha256Digest digest = sha256(spki_der);
  return base64_encode(digest);
}

Result<PinnedTlsConfig> pinned_tls_config(const std::vector<std::string>& pins,
                                          const std::optional<std::filesystem::path>& test_ca) {
  if (pins.empty()) return AppError::misconfigured(std::string(kNoPinsMessage));
  const std::string_view roots = KIV_TRY(public_root_store(test_ca));
  X509_STORE* store = KIV_TRY(shared_root_store(test_ca));
  return PinnedTlsConfig{roots, pins, test_ca, store};
}

Result<std::shared_ptr<SSL_CTX>> pinned_tls_context(const PinnedTlsConfig& config) {
  static std::mutex mutex;
  static std::map<std::optional<std::filesystem::path>, std::shared_ptr<SSL_CTX>> built;
  std::lock_guard lock(mutex);
  auto it = built.find(config.test_ca);
  if (it != built.end()) return it->second;
  std::shared_ptr<SSL_CTX> context = KIV_TRY(build_context(config.test_ca));
  built.emplace(config.test_ca, context);
  return context;
}

bool leaf_key_is_pinned(const PinnedTlsConfig& config, X509* leaf) {
  if (leaf == nullptr) return false;
  unsigned char* der = nullptr;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &der);
  if (length <= 0) return false;
  const std::string pin = spki_pin(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  for (const std::string& accepted : config.pins) {
    if (accepted == pin) return true;
  }
  return false;
}

Result<ModelApiClient> model_api_client_for(std::string_view api_url, const ModelApiTrust& trust) {
  ModelApiClient client;
  if (api_url.starts_with("https://")) {
    client.tls = KIV_TRY(pinned_tls_config(trust.pins, trust.test_ca));
  } else if (!api_url.starts_with("http://")) {
    return AppError::misconfigured("the model API URL " + std::string(api_url) + " must start with https://");
  }
  return client;
}

Result<ModelApiClient> model_api_client(const Config& config) {
  return model_api_client_for(config.api_url, release_trust());
}
