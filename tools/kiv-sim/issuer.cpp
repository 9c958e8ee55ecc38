/*
 * Holds RSA-PSS issuer keys and signs blinded values with them. An IssuerKey is loaded from a PEM
 * file, or generated and then saved, and both paths end in finish. finish caches the base64url
 * SPKI, modulus and exponent text and confirms that the client's parser accepts the key.
 * blind_sign is raw modular exponentiation with no padding. IssuerKeyring maps each plan/adult
 * pair to a shared future of a key, so callers block only until that key exists.
 */
#include "tools/kiv-sim/issuer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "platform/files.h"
#include "proto/base64url.h"
#include "text.h"

namespace {

// BN_clear_free zeroes the number before releasing it, which matters because blind_sign pulls the
// private exponent d into one of these.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

EVP_PKEY* as_pkey(void* p) { return static_cast<EVP_PKEY*>(p); }

Bn bn_param(EVP_PKEY* pkey, const char* name) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &b) != 1) return nullptr;
  return Bn(b);
}

// Writes minimal big-endian bytes with no leading zeros; for example, an exponent of 65537 becomes
// the three bytes 01 00 01 before encoding.
std::string bn_text(const BIGNUM* b) {
  Bytes bytes(static_cast<std::size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, bytes.data());
  return base64url_encode(bytes);
}

// Fixes 2048 bits, SHA-384 for both digest and MGF1, and a zero salt into the key's PSS
// parameters; returns null if any step fails.
EVP_PKEY* generate_pss_key() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr);
  EVP_PKEY* pkey = nullptr;
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) == 1 &&
      EVP_PKEY_CTX_set_rsa_pss_keygen_md(ctx, EVP_sha384()) == 1 &&
      EVP_PKEY_CTX_set_rsa_pss_keygen_mgf1_md(ctx, EVP_sha384()) == 1 &&
      EVP_PKEY_CTX_set_rsa_pss_keygen_saltlen(ctx, 0) == 1) {
    if (EVP_PKEY_keygen(ctx, &pkey) != 1) pkey = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return pkey;
}

}  // namespace

IssuerKey::~IssuerKey() { EVP_PKEY_free(as_pkey(pkey_)); }

// Runs the steps in order: SPKI, then n and e, then the client parse check. A false return may
// leave some text fields set, but every caller then discards the key.
bool IssuerKey::finish(std::string& error) {
  EVP_PKEY* pkey = as_pkey(pkey_);
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(pkey, &der);
  if (len <= 0) {
    error = "couldn't encode the issuer key";
    return false;
  }
  // i2d_PUBKEY allocated der, so it is freed once encoded.
  spki_text_ = base64url_encode(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  const Bn n = bn_param(pkey, OSSL_PKEY_PARAM_RSA_N);
  const Bn e = bn_param(pkey, OSSL_PKEY_PARAM_RSA_E);
  if (!n || !e) {
    error = "the issuer key is not an RSA key";
    return false;
  }
  n_text_ = bn_text(n.get());
  e_text_ = bn_text(e.get());
  // The client reads the key back from the published text; refuse to serve
  // a key it would refuse.
  auto parsed = issuer_public_key(spki_text_);
  if (!parsed) {
    error = "the issuer key is not an RSASSA-PSS key the client accepts: " + proto_error_text(parsed.error());
    return false;
  }
  public_key_ = std::move(*parsed);
  return true;
}

std::unique_ptr<IssuerKey> IssuerKey::generate(std::string& error) {
  std::unique_ptr<IssuerKey> key(new IssuerKey());
  key->pkey_ = generate_pss_key();
  if (!key->pkey_) {
    error = "couldn't generate an RSA key";
    return nullptr;
  }
  if (!key->finish(error)) return nullptr;
  return key;
}

std::unique_ptr<IssuerKey> IssuerKey::load_or_create(const std::filesystem::path& file, std::string& error) {
  const Result<std::optional<std::string>> read = read_file_if_exists(file);
  if (!read) {
    error = "couldn't read the issuer key in " + path_text(file) + ": " + read.error().text();
    return nullptr;
  }
  // An existing file always wins; a key is generated only when the file is absent, while a read
  // error stops here.
  if (std::optional<std::string> pem = *read) {
    std::unique_ptr<IssuerKey> key(new IssuerKey());
    BIO* in = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    key->pkey_ = in ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    // Wipes the private PEM copy whether or not parsing succeeded.
    OPENSSL_cleanse(pem->data(), pem->size());
    if (!key->pkey_) {
      error = "couldn't read the issuer key in " + path_text(file);
      return nullptr;
    }
    if (!key->finish(error)) return nullptr;
    return key;
  }
  std::unique_ptr<IssuerKey> key = generate(error);
  if (!key) return nullptr;
  // The secure heap's memory BIO wipes the PEM text when freed.
  BIO* out = BIO_new(BIO_s_secmem());
  char* text = nullptr;
  // A length of 0 marks a failed BIO or PEM write and routes to the error result below.
  const long length =
      out && PEM_write_bio_PrivateKey(out, as_pkey(key->pkey_), nullptr, nullptr, 0, nullptr, nullptr) == 1
          ? BIO_get_mem_data(out, &text)
          : 0;
  // For example, issuer.pem is staged as issuer.pem.tmp before the atomic replace.
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  const Result<void> written =
      length > 0 ? replace_file_atomically(file, tmp, std::string_view(text, static_cast<std::size_t>(length)), 0600)
                 : Result<void>(std::unexpected(AppError::failed("couldn't encode the key")));
  // text points into the BIO's memory, so the BIO is freed only after the write.
  BIO_free(out);
  if (!written) {
    error = "couldn't write the issuer key to " + path_text(file) + ": " + written.error().text();
    return nullptr;
  }
  return key;
}

// Requires exactly the modulus length in bytes (256 for a 2048-bit key) and a value below n, then
// computes m^d mod n in constant time. Returns nullopt on any failure.
std::optional<Bytes> IssuerKey::blind_sign(std::span<const std::uint8_t> blinded) const {
  EVP_PKEY* pkey = as_pkey(pkey_);
  const Bn n = bn_param(pkey, OSSL_PKEY_PARAM_RSA_N);
  const Bn d = bn_param(pkey, OSSL_PKEY_PARAM_RSA_D);
  if (!n || !d || blinded.size() != static_cast<std::size_t>(BN_num_bytes(n.get()))) return std::nullopt;
  Bn m(BN_bin2bn(blinded.data(), static_cast<int>(blinded.size()), nullptr));
  Bn s(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  std::optional<Bytes> out;
  if (m && s && ctx && BN_cmp(m.get(), n.get()) < 0) {
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    if (BN_mod_exp_mont_consttime(s.get(), m.get(), d.get(), n.get(), ctx, nullptr) == 1) {
      Bytes sig(blinded.size());
      // bn2binpad left-pads with zeros so every signature is the full modulus length.
      if (BN_bn2binpad(s.get(), sig.data(), static_cast<int>(sig.size())) == static_cast<int>(sig.size())) {
        out = std::move(sig);
      }
    }
  }
  BN_CTX_free(ctx);
  return out;
}

// A file gives every slot the same loaded key; otherwise one background-generated key is shared,
// or each slot gets its own when distinct is set.
std::unique_ptr<IssuerKeyring> IssuerKeyring::create(const std::optional<std::filesystem::path>& file, bool distinct,
                                                     std::string& error) {
  auto ring = std::make_unique<IssuerKeyring>();
  if (file) {
    std::shared_ptr<IssuerKey> key = IssuerKey::load_or_create(*file, error);
    if (!key) return nullptr;
    std::promise<std::shared_ptr<IssuerKey>> ready;
    ready.set_value(std::move(key));
    // The promise is already satisfied, so get() on these slots never blocks.
    const Slot slot = ready.get_future().share();
    ring->slots_.fill(slot);
    return ring;
  }
  // Generation errors are dropped; a failed slot holds a null pointer, which key() returns as
  // null.
  const auto make = [] {
    std::string ignored;
    return std::shared_ptr<IssuerKey>(IssuerKey::generate(ignored));
  };
  if (!distinct) {
    ring->slots_.fill(std::async(std::launch::async, make).share());
    return ring;
  }
  for (Slot& slot : ring->slots_) slot = std::async(std::launch::async, make).share();
  return ring;
}

const IssuerKey* IssuerKeyring::key(CredentialPlan plan, bool adult) const {
  // Two slots per plan, with the adult slot second; for example, plan 1 with adult maps to index
  // 3. get() waits for a pending generation.
  const std::size_t index = static_cast<std::size_t>(plan) * 2 + (adult ? 1 : 0);
  if (index >= slots_.size()) return nullptr;
  return slots_[index].get().get();
}
