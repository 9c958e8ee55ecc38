// An in-test relay for issuance and cache tests: serves /v1/account,
// /v1/keys and /v1/credentials on a loopback test server, holds real RSA issuer keys and
// blind-signs with them, and counts requests per path.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proto/base64url.h"
#include "proto/credential.h"
#include "testing/http_server.h"

struct FakeIssuerKey {
  std::shared_ptr<EVP_PKEY> pkey;
  std::string spki;  // unpadded base64url of the RSASSA-PSS SubjectPublicKeyInfo

  static FakeIssuerKey generate() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA_PSS, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048);
    EVP_PKEY_CTX_set_rsa_pss_keygen_md(ctx.get(), EVP_sha384());
    EVP_PKEY_CTX_set_rsa_pss_keygen_mgf1_md(ctx.get(), EVP_sha384());
    EVP_PKEY_CTX_set_rsa_pss_keygen_saltlen(ctx.get(), 0);
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_keygen(ctx.get(), &raw);
    FakeIssuerKey key;
    key.pkey.reset(raw, EVP_PKEY_free);
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(raw, &der);
    key.spki = base64url_encode(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    return key;
  }

  // The raw RSA signature of a blinded message: m^d mod n, as 256 bytes.
  std::string blind_sign(std::span<const std::uint8_t> blinded) const {
    BIGNUM* n = nullptr;
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_D, &d);
    BIGNUM* m = BN_bin2bn(blinded.data(), static_cast<int>(blinded.size()), nullptr);
    BIGNUM* s = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(s, m, d, n, ctx);
    std::vector<std::uint8_t> out(256);
    BN_bn2binpad(s, out.data(), 256);
    BN_CTX_free(ctx);
    BN_free(s);
    BN_free(m);
    BN_clear_free(d);
    BN_free(n);
    return base64url_encode(out);
  }
};

class FakeRelay {
 public:
  struct ListedKey {
    std::string plan;
    std::uint32_t day;
    bool adult;
    int key;  // index into issuer_keys
  };

  FakeRelay() : server_([this](const kivtest::HttpRequest& r) { return kivtest::Script::closing(answer(r)); }) {}

  std::string url() const { return server_.url(); }

  // Settings; change them only while no request runs.
  std::string account =
      "{\"account_id\":\"acc\",\"credential_plan\":\"chat\",\"status\":\"active\","
      "\"devices_used\":1,\"device_limit\":3}";
  int account_status = 200;
  std::vector<FakeIssuerKey> issuer_keys;
  std::vector<ListedKey> listed;
  int sign_with = -1;             // -1: the first listed key for the request's plan, day and adult flag
  std::string credential_answer;  // non-empty: sent as the 200 body instead of a signature
  std::chrono::milliseconds credential_delay{0};
  // Runs on the server's thread before each /v1/credentials answer, after the delay.
  std::function<void()> on_credential_request;

  int count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  std::string keys_json() const {
    std::string out = "{\"keys\":[";
    for (std::size_t i = 0; i < listed.size(); ++i) {
      const auto& k = listed[i];
      out += (i ? "," : "") + std::string("{\"plan\":\"") + k.plan + "\",\"day\":" + std::to_string(k.day) +
             ",\"spki\":\"" + issuer_keys[static_cast<std::size_t>(k.key)].spki + "\",\"n\":\"\",\"e\":\"\"" +
             (k.adult ? ",\"adult\":true" : "") + "}";
    }
    return out + "]}";
  }

  // The text after `start` up to `end` in a compact JSON body.
  static std::string field(const std::string& body, const std::string& start, char end) {
    auto at = body.find(start);
    if (at == std::string::npos) return "";
    at += start.size();
    return body.substr(at, body.find(end, at) - at);
  }

  std::string sign(const std::string& body) const {
    std::string plan = field(body, "\"plan\":\"", '"');
    std::string day = field(body, "\"day\":", ',');
    std::string blind = field(body, "\"blind_message\":\"", '"');
    bool adult = body.find("\"adult\":true") != std::string::npos;
    int index = sign_with;
    for (std::size_t i = 0; index < 0 && i < listed.size(); ++i) {
      if (listed[i].plan == plan && std::to_string(listed[i].day) == day && listed[i].adult == adult) {
        index = listed[i].key;
      }
    }
    auto blinded = base64url_decode(blind);
    if (index < 0 || !blinded)
      return kivtest::closing_answer(400, "{\"error\":{\"type\":\"no_key\",\"message\":\"no\"}}");
    return kivtest::closing_answer(
        200, "{\"blind_signature\":\"" + issuer_keys[static_cast<std::size_t>(index)].blind_sign(*blinded) + "\"}");
  }

  std::string answer(const kivtest::HttpRequest& r) {
    std::string path = r.head.substr(r.head.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    {
      std::lock_guard lock(mutex_);
      ++counts_[path];
    }
    if (path == "/v1/account") return kivtest::closing_answer(account_status, account);
    if (path == "/v1/keys") return kivtest::closing_answer(200, keys_json());
    if (path == "/v1/credentials") {
      std::this_thread::sleep_for(credential_delay);
      if (on_credential_request) on_credential_request();
      if (!credential_answer.empty()) return kivtest::closing_answer(200, credential_answer);
      return sign(r.body);
    }
    return kivtest::closing_answer(404, "");
  }

  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;
  kivtest::HttpServer server_;
};
