/*
 * Turns the build's comma-separated pin text into a ModelApiTrust and, from a model API URL and
 * that trust, a client whose TLS settings carry the pins; a plain http URL gets no TLS and needs
 * no pins.
 */
#include "proxy/trust.h"

#include "config/config.h"
#include "http/tls.h"
#include "proto/utf8.h"

#ifndef KIV_API_PINS
#error "KIV_API_PINS must be defined by the build"
#endif

namespace {

constexpr std::string_view kNoPinsMessage =
    "kiv has no pins for the model API, so it can't check it's talking to the real one. This build of kiv "
    "is incomplete; install a release";

}  // namespace

// Example: " AAA= ,,BBB=," gives AAA= and BBB=; on the last pass there is no comma, so substr(0,
// npos) takes the rest and the loop ends.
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

Result<PinnedTlsConfig> pinned_tls_config(const std::vector<std::string>& pins,
                                          const std::optional<std::filesystem::path>& test_ca) {
  // An empty list is refused before any TLS setup, with the message that the build is incomplete.
  if (pins.empty()) return AppError::misconfigured(std::string(kNoPinsMessage));
  return tls_config(pins, test_ca);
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
