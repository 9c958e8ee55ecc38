// Keys and certificates for TLS tests, made in this process with OpenSSL, so
// the tests need no openssl command or shell (the Windows tests have neither).
//
//   kivtest::TestKey root_key, leaf_key;
//   const std::string root = kivtest::make_certificate(root_key, "kiv test root", root_key, "", true);
//   const std::string leaf = kivtest::make_certificate(leaf_key, "localhost", root_key, root, false);
//   // root as the test CA; leaf and leaf_key.private_pem() for the server
#pragma once

#include <openssl/evp.h>

#include <string>

namespace kivtest {

// A fresh P-256 key pair.
class TestKey {
 public:
  TestKey();
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  EVP_PKEY* get() const { return key_; }
  // The private key as PEM (PKCS#8), as a server's key file holds it.
  std::string private_pem() const;
  // The public key's DER SubjectPublicKeyInfo, what a key pin digests.
  std::string spki_der() const;

 private:
  EVP_PKEY* key_ = nullptr;
};

// A PEM certificate for `subject`'s public key with the common name `name`,
// valid from an hour ago for two days and signed by `issuer_key`. The issuer
// is the certificate `issuer_pem`, or the subject itself when that is empty.
// A CA certificate when `ca`; otherwise a TLS server certificate for
// localhost and 127.0.0.1. Throws std::runtime_error when OpenSSL fails.
std::string make_certificate(const TestKey& subject, const std::string& name, const TestKey& issuer_key,
                             const std::string& issuer_pem, bool ca);

}  // namespace kivtest
