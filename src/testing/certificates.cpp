/*
 * Makes P-256 keys and X.509 certificates in memory with OpenSSL for tests. TestKey owns one
 * EVP_PKEY and writes it out as PEM or DER. make_certificate builds a version 3 certificate for a
 * subject key, either self-signed or signed under an issuer's PEM certificate, and returns it as
 * PEM. Every OpenSSL failure goes through check and becomes std::runtime_error. The unique_ptr
 * aliases free each OpenSSL object on every path, including when an exception is thrown.
 */
#include "testing/certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace kivtest {
namespace {

// Deleter that lets unique_ptr call an OpenSSL free function of the form void(T*).
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;
using BigNumber = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL couldn't ") + what);
}

// BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
// before the BIO is freed.
std::string text_of(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  // X509_add_ext adds a copy, so the extension built here is freed when it goes out of scope,
  // whether or not adding succeeded.
  Extension extension(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  check(extension && X509_add_ext(cert, extension.get(), -1) == 1, "add a certificate extension");
}

}  // namespace

TestKey::TestKey() : key_(EVP_EC_gen("P-256")) { check(key_ != nullptr, "make a P-256 key"); }

TestKey::~TestKey() { EVP_PKEY_free(key_); }

std::string TestKey::private_pem() const {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write a private key");
  return text_of(bio.get());
}

std::string TestKey::spki_der() const {
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself; it is released with OPENSSL_free once
  // its bytes are copied.
  const int size = i2d_PUBKEY(key_, &der);
  check(size > 0, "write a public key");
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return bytes;
}

std::string make_certificate(const TestKey& subject, const std::string& name, const TestKey& issuer_key,
                             const std::string& issuer_pem, bool ca) {
  Certificate cert(X509_new());
  check(cert && X509_set_version(cert.get(), X509_VERSION_3) == 1, "start a certificate");
  BigNumber serial(BN_new());
  // 63 random bits keep the serial positive and within eight bytes, and two certificates from one
  // run are unlikely to share it.
  check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
        "set a serial number");
  // Valid from 3600 s before now to 172800 s (two days) after, so a client clock slightly behind
  // still accepts it.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400) != nullptr,
        "set the validity");
  check(X509_set_pubkey(cert.get(), subject.get()) == 1, "set the public key");
  X509_NAME* subject_name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(subject_name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) == 1,
        "set the name");

  Certificate issuer;
  if (!issuer_pem.empty()) {
    Bio bio(BIO_new_mem_buf(issuer_pem.data(), static_cast<int>(issuer_pem.size())));
    issuer.reset(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    check(issuer != nullptr, "read the issuer's certificate");
  }
  // With no issuer certificate the new certificate signs for itself, so its issuer name is its own
  // subject name, which is why the subject name is set first.
  X509* signer = issuer ? issuer.get() : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "set the issuer");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extension context names the signer as issuer, so the authority key identifier's keyid is
  // taken from the signer's certificate.
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  if (ca) {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "CA:FALSE");
    add_extension(cert.get(), &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
  }
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid");
  // Signing comes after every extension is added, as the signature covers them.
  check(X509_sign(cert.get(), issuer_key.get(), EVP_sha256()) > 0, "sign a certificate");

  Bio out(BIO_new(BIO_s_mem()));
  check(out && PEM_write_bio_X509(out.get(), cert.get()) == 1, "write a certificate");
  return text_of(out.get());
}

}  // namespace kivtest
