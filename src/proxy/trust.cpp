#include "proxy/trust.h"

#include <curl/curl.h>

#include <memory>

#include "config/config.h"
#include "http/curl_handles.h"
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

CURLcode set_roots(CURL* handle, const std::string& pem) {
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  CURLcode code = curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
  if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  return code;
}

// The TLS options other than the roots; the first that the library refuses.
CURLcode set_tls_options(CURL* handle, const std::string& pinned_public_key) {
  CURLcode code = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (code == CURLE_OK) code = set_tls_policy(handle);
  if (code == CURLE_OK) code = curl_easy_setopt(handle, CURLOPT_PINNEDPUBLICKEY, pinned_public_key.c_str());
  return code;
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

void PinnedTlsConfig::apply(CURL* handle) const {
  (void)set_roots(handle, roots_pem);
  (void)set_tls_options(handle, pinned_public_key);
}

Result<PinnedTlsConfig> pinned_tls_config(const std::vector<std::string>& pins,
                                          const std::optional<std::filesystem::path>& test_ca) {
  if (pins.empty()) return AppError::misconfigured(std::string(kNoPinsMessage));
  const std::string_view roots = KIV_TRY(public_root_store(test_ca));
  PinnedTlsConfig config{std::string(roots), curl_pin_list(pins)};
  // Every option is tried once on a scratch handle, so that a library without
  // a needed feature is reported now rather than on the first request.
  CurlEasy scratch = new_curl_easy();
  if (!scratch)
    return AppError::misconfigured("couldn't set up TLS: " + std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  if (const CURLcode code = set_roots(scratch.get(), config.roots_pem); code != CURLE_OK) {
    return AppError::misconfigured("couldn't set up certificate checks: " + std::string(curl_easy_strerror(code)));
  }
  if (const CURLcode code = set_tls_options(scratch.get(), config.pinned_public_key); code != CURLE_OK) {
    return AppError::misconfigured("couldn't set up TLS: " + std::string(curl_easy_strerror(code)));
  }
  return config;
}

void ModelApiClient::configure(CURL* handle) const {
  with_user_agent(handle);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  // A redirect never leaves TLS: the pins and the credential stay behind it.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http");
  if (tls) tls->apply(handle);
}

Result<ModelApiClient> model_api_client_for(std::string_view api_url, const ModelApiTrust& trust) {
  ModelApiClient client;
  if (api_url.starts_with("https://")) {
    client.tls = KIV_TRY(pinned_tls_config(trust.pins, trust.test_ca));
  } else if (!api_url.starts_with("http://")) {
    return AppError::misconfigured("the model API URL " + std::string(api_url) + " must start with https://");
  }
  CurlEasy scratch = new_curl_easy();
  if (!scratch) {
    return AppError::misconfigured("couldn't set up the connection to the model API: " +
                                   std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
  }
  return client;
}

Result<ModelApiClient> model_api_client(const Config& config) {
  return model_api_client_for(config.api_url, release_trust());
}
