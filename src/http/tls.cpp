#include "http/tls.h"

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <map>
#include <mutex>
#include <string>

#include "kiv_version.h"
#include "platform/files.h"
#include "proto/base64url.h"
#include "proto/digest.h"

#ifndef KIV_RELEASE_BUILD
#error "KIV_RELEASE_BUILD comes from kiv_version.h"
#endif

extern const std::string_view kiv_public_roots_pem;

namespace {

constexpr std::string_view kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr std::string_view kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr std::string_view kTlsGroups = "X25519:P-256:P-384";

// Every certificate of a PEM text in a new store; none when the text holds none
// or a block can't be read.
X509_STORE* store_from_pem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!infos) {
    ERR_clear_error();
    return nullptr;
  }
  X509_STORE* store = X509_STORE_new();
  int added = 0;
  for (int i = 0; store && i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
  if (store && added == 0) {
    X509_STORE_free(store);
    store = nullptr;
  }
  return store;
}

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
      SSL_CTX_set_cipher_list(ctx, kTls12Suites.data()) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13Suites.data()) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kTlsGroups.data()) != 1) {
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

}  // namespace

std::string_view tls13_suites() { return kTls13Suites; }
std::string_view tls12_suites() { return kTls12Suites; }
std::string_view tls_groups() { return kTlsGroups; }

std::string_view builtin_roots_pem() { return kiv_public_roots_pem; }

Result<std::string_view> public_root_store(const std::optional<std::filesystem::path>& test_ca) {
  if (!test_ca) return kiv_public_roots_pem;
#if KIV_RELEASE_BUILD
  return AppError::misconfigured("this kiv is a release build, which has no test mode");
#else
  // A test build trusts the test CA in place of the public roots. The text is
  // kept for the life of the process, as the built-in roots are.
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::string> loaded;
  std::lock_guard lock(mutex);
  auto it = loaded.find(*test_ca);
  if (it == loaded.end()) {
    std::optional<std::string> text = KIV_TRY(read_file_if_exists(*test_ca));
    if (!text) return io_error("read", *test_ca, std::make_error_code(std::errc::no_such_file_or_directory));
    it = loaded.emplace(*test_ca, std::move(*text)).first;
  }
  return std::string_view(it->second);
#endif
}

void load_openssl_config_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // As OpenSSL's own implicit load does: a missing or faulty file is no error.
    (void)CONF_modules_load_file(nullptr, nullptr, CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE);
    ERR_clear_error();
  });
}

Result<X509_STORE*> shared_root_store(const std::optional<std::filesystem::path>& test_ca) {
  load_openssl_config_once();
  const std::string_view pem = KIV_TRY(public_root_store(test_ca));
  static std::mutex mutex;
  // Never destroyed: the stores live as long as the process, and a map torn
  // down at exit would leave them unreachable (a leak to the sanitizers).
  static auto* const stores = new std::map<std::optional<std::filesystem::path>, X509_STORE*>();
  std::lock_guard lock(mutex);
  auto it = stores->find(test_ca);
  if (it == stores->end()) {
    X509_STORE* store = store_from_pem(pem);
    if (!store) return AppError::misconfigured("couldn't set up certificate checks: no certificate could be read");
    it = stores->emplace(test_ca, store).first;
  }
  return it->second;
}

Result<TlsConfig> tls_config(std::vector<std::string> pins, const std::optional<std::filesystem::path>& test_ca) {
  const std::string_view roots = KIV_TRY(public_root_store(test_ca));
  X509_STORE* store = KIV_TRY(shared_root_store(test_ca));
  return TlsConfig{roots, std::move(pins), test_ca, store};
}

Result<std::shared_ptr<SSL_CTX>> tls_context(const TlsConfig& config) {
  static std::mutex mutex;
  // Never destroyed, as the root stores: the contexts live as long as the process.
  static auto* const built = new std::map<std::optional<std::filesystem::path>, std::shared_ptr<SSL_CTX>>();
  std::lock_guard lock(mutex);
  auto it = built->find(config.test_ca);
  if (it != built->end()) return it->second;
  std::shared_ptr<SSL_CTX> context = KIV_TRY(build_context(config.test_ca));
  built->emplace(config.test_ca, context);
  return context;
}

std::string spki_pin(std::span<const std::uint8_t> spki_der) {
  const Sha256Digest digest = sha256(spki_der);
  return base64_encode(digest);
}

bool leaf_key_is_pinned(const TlsConfig& config, X509* leaf) {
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
