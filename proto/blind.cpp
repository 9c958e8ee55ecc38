/*
 * Performs the client side of RSA blind signing with OpenSSL BIGNUMs. begin_credential_request
 * draws a nonce and an invertible factor r, PSS-encodes the credential message with an empty salt,
 * and produces m * r^e mod n as the blind message, keeping r^-1 mod n as the secret.
 * finish_credential multiplies the relay's answer by that secret and returns a credential only if
 * its signature passes verify_pss_zero_salt. Modular products go through a Modulus built by
 * load_modulus, and the OpenSSL error queue is cleared after calls that can fail.
 */
#include "proto/blind.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>

#include "proto/base64url.h"
#include "proto/digest.h"

namespace {

constexpr std::size_t kHashSize = 48;  // SHA-384
// The trailer byte that ends every PSS encoding, written by the encoder and required by the
// verifier.
constexpr std::uint8_t kTrailer = 0xBC;
// Bounds on the whole DER input to read_pss_spki. The minimum keeps the 12 identifier bytes read
// at offset 6 inside the input.
constexpr std::size_t kMinSpkiSize = 73;
constexpr std::size_t kMaxSpkiSize = 800;
constexpr std::size_t kMaxKeyContentSize = 777;
constexpr std::size_t kMinModulusSize = 256;
constexpr std::size_t kMaxModulusSize = 512;
// The number of random draws random_factor makes before it reports an internal error.
constexpr int kFactorAttempts = 16;

// id-RSASSA-PSS (1.2.840.113549.1.1.10) and the start of its parameters.
constexpr std::array<std::uint8_t, 12> kPssAlgorithmStart = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                                             0xF7, 0x0D, 0x01, 0x01, 0x0A, 0x30};
// The rsaEncryption algorithm identifier (1.2.840.113549.1.1.1, NULL).
constexpr std::array<std::uint8_t, 15> kRsaEncryptionAlgorithm = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                                                  0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};

constexpr std::string_view kEncodingError = "Encoding error";
constexpr std::string_view kUnsupportedParameters = "Unsupported parameters";
constexpr std::string_view kInvalidKey = "Invalid key";
constexpr std::string_view kInternalError = "Internal Error";

ProtoError layer_error(std::string_view text) { return ProtoError::blind_signature(std::string(text)); }

// Deleters for unique_ptr. BN_clear_free zeroes the number before freeing it, which covers the
// factor and its inverse.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct MontFree {
  void operator()(BN_MONT_CTX* m) const { BN_MONT_CTX_free(m); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn new_bn() { return Bn(BN_new()); }

Bn bn_from(std::span<const std::uint8_t> bytes) {
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// A BIGNUM that holds a secret: cleared on free and handled in constant time.
Bn secret_bn_from(std::span<const std::uint8_t> bytes) {
  Bn b = bn_from(bytes);
  if (b) BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  return b;
}

// Writes big-endian bytes, left-padded with zeros to size. A value too long for size yields an
// empty vector, and callers test for that as failure.
Bytes bn_to_bytes(const BIGNUM* b, std::size_t size) {
  Bytes out(size);
  if (BN_bn2binpad(b, out.data(), static_cast<int>(size)) < 0) out.clear();
  return out;
}

// The arithmetic modulo one key's n: a Montgomery context and its scratch.
struct Modulus {
  Bn n;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx;
  // A Modulus is built for each call by load_modulus. mul and the constant-time exponentiation
  // share its context and Montgomery setup.
  std::unique_ptr<BN_MONT_CTX, MontFree> mont;

  // a * b mod n, both below n, in constant time.
  bool mul(BIGNUM* out, const BIGNUM* a, const BIGNUM* b) {
    // a is first converted to Montgomery form, so the Montgomery product (a*R) * b * R^-1 comes
    // out as the plain a * b mod n.
    Bn a_mont = new_bn();
    if (!a_mont) return false;
    BN_set_flags(a_mont.get(), BN_FLG_CONSTTIME);
    return BN_to_montgomery(a_mont.get(), a, mont.get(), ctx.get()) == 1 &&
           BN_mod_mul_montgomery(out, a_mont.get(), b, mont.get(), ctx.get()) == 1;
  }
};

proto::Outcome<Modulus> load_modulus(const IssuerPublicKey& key) {
  Modulus m{bn_from(key.modulus), std::unique_ptr<BN_CTX, BnCtxFree>(BN_CTX_secure_new()),
            std::unique_ptr<BN_MONT_CTX, MontFree>(BN_MONT_CTX_new())};
  if (!m.n || !m.ctx || !m.mont) return layer_error(kInternalError);
  // Montgomery arithmetic needs an odd modulus, so an even n is reported as an invalid key rather
  // than an internal error.
  if (!BN_is_odd(m.n.get()) || BN_MONT_CTX_set(m.mont.get(), m.n.get(), m.ctx.get()) != 1) {
    ERR_clear_error();
    return layer_error(kInvalidKey);
  }
  return m;
}

std::size_t encoded_size(std::size_t em_bits) { return (em_bits + 7) / 8; }

// H = SHA-384(8 zero bytes || SHA-384(message)), the salt being empty.
Sha384Digest pss_hash(std::span<const std::uint8_t> message) {
  Sha384Digest m_hash = sha384(message);
  std::array<std::uint8_t, 8 + kHashSize> prime{};
  std::copy(m_hash.begin(), m_hash.end(), prime.begin() + 8);
  return sha384(prime);
}

// Reads the SubjectPublicKeyInfo bytes; see issuer_public_key.
proto::Outcome<IssuerPublicKey> read_pss_spki(std::span<const std::uint8_t> der) {
  // The length bounds are checked first, so the comparison at offset 6 never reads past the end of
  // der.
  if (der.size() < kMinSpkiSize || der.size() > kMaxSpkiSize ||
      !std::equal(kPssAlgorithmStart.begin(), kPssAlgorithmStart.end(), der.begin() + 6)) {
    return layer_error(kEncodingError);
  }
  // The key content starts 10 bytes past the value stored at index 5. It must be non-empty and no
  // longer than kMaxKeyContentSize.
  std::size_t content_start = std::size_t{der[5]} + 10;
  if (content_start >= der.size() || der.size() - content_start > kMaxKeyContentSize) {
    return layer_error(kEncodingError);
  }
  std::span<const std::uint8_t> content = der.subspan(content_start);

  // The same key under the plain rsaEncryption identifier.
  Bytes spki;
  std::size_t len = content.size();
  // Both headers use two-byte lengths. For 270 content bytes, the inner length is 270 and the
  // outer one is 270 + 15 + 4 = 289.
  std::size_t outer = len + kRsaEncryptionAlgorithm.size() + 4;
  spki = {0x30, 0x82, static_cast<std::uint8_t>(outer >> 8), static_cast<std::uint8_t>(outer)};
  spki.insert(spki.end(), kRsaEncryptionAlgorithm.begin(), kRsaEncryptionAlgorithm.end());
  spki.insert(spki.end(), {0x03, 0x82, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
  spki.insert(spki.end(), content.begin(), content.end());

  const unsigned char* p = spki.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  BIGNUM* n_raw = nullptr;
  BIGNUM* e_raw = nullptr;
  // p must stop exactly at the end of the rebuilt bytes, so trailing data is refused; the key must
  // also be RSA.
  bool ok = pkey && p == spki.data() + spki.size() && EVP_PKEY_get_base_id(pkey.get()) == EVP_PKEY_RSA &&
            EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n_raw) == 1 &&
            EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e_raw) == 1;
  // n and e are wrapped before ok is tested, so they are freed on every path.
  Bn n(n_raw), e(e_raw);
  ERR_clear_error();
  if (!ok) return layer_error(kEncodingError);

  std::size_t n_size = static_cast<std::size_t>(BN_num_bytes(n.get()));
  BN_ULONG exponent = BN_get_word(e.get());
  if (n_size < kMinModulusSize || n_size > kMaxModulusSize || (exponent != 3 && exponent != 65537)) {
    return layer_error(kUnsupportedParameters);
  }
  IssuerPublicKey key;
  key.modulus = bn_to_bytes(n.get(), n_size);
  key.exponent = static_cast<std::uint32_t>(exponent);
  // modulus_bits can be up to 7 less than 8 * modulus_size(), and the PSS encoding length is
  // derived from it.
  key.modulus_bits = static_cast<std::size_t>(BN_num_bits(n.get()));
  return key;
}

// Fills a random factor r in [1, n) invertible modulo n.
proto::Outcome<SecretBytes> random_factor(Modulus& m, std::size_t size) {
  Bn r = new_bn();
  Bn inv = new_bn();
  if (!r || !inv) return layer_error(kInternalError);
  BN_set_flags(r.get(), BN_FLG_CONSTTIME);
  for (int i = 0; i < kFactorAttempts; ++i) {
    // Draws from [0, n). A failure of the random source ends the loop at once.
    if (BN_priv_rand_range(r.get(), m.n.get()) != 1) break;
    if (BN_is_zero(r.get())) continue;
    // Only a factor with an inverse modulo n is kept. This inverse is discarded, and
    // blind_encoded_message computes it again.
    if (BN_mod_inverse(inv.get(), r.get(), m.n.get(), m.ctx.get()) != nullptr) {
      Bytes bytes = bn_to_bytes(r.get(), size);
      // The factor is written with the modulus's length, so it is always modulus_size() bytes.
      return SecretBytes::adopt(bytes);
    }
    ERR_clear_error();
  }
  ERR_clear_error();
  return layer_error(kInternalError);
}

}  // namespace

// Hashes seed followed by a 4-byte big-endian counter, for counters 0, 1 and so on, and
// concatenates the results. For length 207, five 48-byte blocks give 240 bytes, cut to 207.
Bytes mgf1_sha384(std::span<const std::uint8_t> seed, std::size_t length) {
  Bytes mask;
  mask.reserve(length + kHashSize);
  Bytes block(seed.begin(), seed.end());
  block.resize(seed.size() + 4);
  for (std::uint32_t counter = 0; mask.size() < length; ++counter) {
    for (int i = 0; i < 4; ++i) block[seed.size() + i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
    Sha384Digest h = sha384(block);
    mask.insert(mask.end(), h.begin(), h.end());
  }
  mask.resize(length);
  return mask;
}

proto::Outcome<Bytes> emsa_pss_encode_zero_salt(std::span<const std::uint8_t> message, std::size_t em_bits) {
  std::size_t em_len = encoded_size(em_bits);
  // Leaves room for the 48-byte hash, the trailer and the 0x01 byte of DB.
  if (em_len < kHashSize + 2) return layer_error(kEncodingError);
  Sha384Digest h = pss_hash(message);
  // For a 2,048-bit key: em_bits is 2047, em_len is 256, db_len is 207, and the top mask below is
  // 0xFF >> 1 = 0x7F.
  std::size_t db_len = em_len - kHashSize - 1;
  // DB is zero except for its last byte, so the masked DB is the MGF1 output itself with only that
  // last byte changed.
  Bytes em = mgf1_sha384(h, db_len);
  em[db_len - 1] ^= 0x01;  // DB = zero padding || 0x01, masked
  // Clears the bits above em_bits, so the encoded integer stays below n.
  em[0] &= static_cast<std::uint8_t>(0xFF >> (8 * em_len - em_bits));
  em.insert(em.end(), h.begin(), h.end());
  // The result is the masked DB, then H, then the trailer: 207 + 48 + 1 = 256 bytes for a
  // 2,048-bit key.
  em.push_back(kTrailer);
  return em;
}

proto::Outcome<BlindedMessage> blind_encoded_message(const IssuerPublicKey& key, std::span<const std::uint8_t> encoded,
                                                     std::span<const std::uint8_t> factor) {
  auto loaded = load_modulus(key);
  if (!loaded) return loaded.error();
  Modulus& m = *loaded;
  Bn msg = bn_from(encoded);
  Bn r = secret_bn_from(factor);
  Bn e = new_bn();
  Bn x = new_bn(), z = new_bn(), inv = new_bn(), gcd = new_bn();
  if (!msg || !r || !e || !x || !z || !inv || !gcd || BN_set_word(e.get(), key.exponent) != 1) {
    return layer_error(kInternalError);
  }
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  BN_set_flags(inv.get(), BN_FLG_CONSTTIME);
  // The message must be a unit below n, and r a unit in [1, n).
  if (BN_cmp(msg.get(), m.n.get()) >= 0 || BN_is_zero(r.get()) || BN_cmp(r.get(), m.n.get()) >= 0) {
    return layer_error(kInternalError);
  }
  // A message that shares a factor with n is refused as an invalid key.
  if (BN_gcd(gcd.get(), msg.get(), m.n.get(), m.ctx.get()) != 1 || !BN_is_one(gcd.get())) {
    ERR_clear_error();
    return layer_error(kInvalidKey);
  }
  // Computes z = msg * r^e mod n, taking r^e from the constant-time exponentiation. inv = r^-1 mod
  // n becomes the blinding secret.
  bool ok = BN_mod_inverse(inv.get(), r.get(), m.n.get(), m.ctx.get()) != nullptr &&
            BN_mod_exp_mont_consttime(x.get(), r.get(), e.get(), m.n.get(), m.ctx.get(), m.mont.get()) == 1 &&
            m.mul(z.get(), msg.get(), x.get());
  ERR_clear_error();
  if (!ok) return layer_error(kInternalError);
  BlindedMessage out;
  out.blind_message = bn_to_bytes(z.get(), key.modulus_size());
  Bytes secret = bn_to_bytes(inv.get(), key.modulus_size());
  out.blinding_secret = SecretBytes::adopt(secret);
  // bn_to_bytes returns empty when a value does not fit, so an empty field marks failure.
  if (out.blind_message.empty() || out.blinding_secret.empty()) return layer_error(kInternalError);
  return out;
}

proto::Outcome<BlindedMessage> blind_message_with_factor(const IssuerPublicKey& key,
                                                         std::span<const std::uint8_t> message,
                                                         std::span<const std::uint8_t> factor) {
  // This guard comes before the subtraction, so modulus_bits - 1 cannot wrap.
  if (key.modulus_bits < 2) return layer_error(kInvalidKey);
  // Encoding to one bit fewer than n keeps the encoded integer below n.
  auto encoded = emsa_pss_encode_zero_salt(message, key.modulus_bits - 1);
  if (!encoded) return encoded.error();
  return blind_encoded_message(key, *encoded, factor);
}

proto::Outcome<Bytes> unblind_signature(const IssuerPublicKey& key, std::span<const std::uint8_t> blind_signature,
                                        std::span<const std::uint8_t> blinding_secret) {
  std::size_t size = key.modulus_size();
  // Lengths are checked before any arithmetic. Every failure in this function is reported as
  // InvalidSignature.
  if (blind_signature.size() != size || blinding_secret.size() != size) return ProtoError::invalid_signature();
  auto loaded = load_modulus(key);
  if (!loaded) return ProtoError::invalid_signature();
  Modulus& m = *loaded;
  Bn z = bn_from(blind_signature);
  Bn inv = secret_bn_from(blinding_secret);
  Bn s = new_bn();
  if (!z || !inv || !s) return ProtoError::invalid_signature();
  BN_set_flags(s.get(), BN_FLG_CONSTTIME);
  if (BN_cmp(z.get(), m.n.get()) >= 0 || BN_cmp(inv.get(), m.n.get()) >= 0) return ProtoError::invalid_signature();
  // If the relay's answer is z = (m * r^e)^d mod n, this product is m^d mod n, the plain RSA
  // signature.
  bool ok = m.mul(s.get(), z.get(), inv.get());
  ERR_clear_error();
  if (!ok) return ProtoError::invalid_signature();
  Bytes sig = bn_to_bytes(s.get(), size);
  if (sig.empty()) return ProtoError::invalid_signature();
  return sig;
}

bool verify_pss_zero_salt(const IssuerPublicKey& key, std::span<const std::uint8_t> message,
                          std::span<const std::uint8_t> signature) {
  if (signature.size() != key.modulus_size() || key.modulus_bits < 2) return false;
  std::size_t em_bits = key.modulus_bits - 1;
  std::size_t em_len = encoded_size(em_bits);
  if (em_len < kHashSize + 2) return false;

  // RSAVP1: m = s^e mod n, with s below n; the exponent and s are public.
  Bn n = bn_from(key.modulus), s = bn_from(signature), e = new_bn(), em_int = new_bn();
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  // s must be below n, and the recovered integer must fit in em_len bytes; for a 2,048-bit key
  // that is all 256 bytes.
  bool ok = n && s && e && em_int && ctx && BN_set_word(e.get(), key.exponent) == 1 && BN_cmp(s.get(), n.get()) < 0 &&
            BN_mod_exp(em_int.get(), s.get(), e.get(), n.get(), ctx.get()) == 1 &&
            static_cast<std::size_t>(BN_num_bytes(em_int.get())) <= em_len;
  ERR_clear_error();
  if (!ok) return false;
  Bytes em = bn_to_bytes(em_int.get(), em_len);
  if (em.size() != em_len || em.back() != kTrailer) return false;

  std::size_t db_len = em_len - kHashSize - 1;
  std::uint8_t top_mask = static_cast<std::uint8_t>(0xFF >> (8 * em_len - em_bits));
  // The bits above em_bits must be clear, because the encoder masked them.
  if ((em[0] & ~top_mask) != 0) return false;
  std::span<const std::uint8_t> h(em.data() + db_len, kHashSize);
  Bytes db = mgf1_sha384(h, db_len);
  // DB is unmasked by XOR with MGF1(H), and then the top bits are cleared as the encoder cleared
  // them.
  for (std::size_t i = 0; i < db_len; ++i) db[i] ^= em[i];
  db[0] &= top_mask;
  // DB must be zero padding and 0x01 (no salt follows).
  if (db[db_len - 1] != 0x01 || std::any_of(db.begin(), db.end() - 1, [](std::uint8_t b) { return b != 0; })) {
    return false;
  }
  Sha384Digest expected = pss_hash(message);
  // CRYPTO_memcmp takes time that does not depend on where the bytes differ.
  return CRYPTO_memcmp(expected.data(), h.data(), kHashSize) == 0;
}

proto::Outcome<IssuerPublicKey> issuer_public_key(std::string_view spki_text) {
  // Text that is not canonical unpadded base64url is reported as a malformed credential before any
  // DER is read.
  auto der = base64url_decode(spki_text);
  if (!der) return ProtoError::malformed_credential();
  return read_pss_spki(*der);
}

proto::Outcome<CredentialRequest> begin_credential_request(const IssuerPublicKey& key, CredentialPlan plan, bool adult,
                                                           std::uint32_t day) {
  CredentialRequest request;
  // The nonce is drawn first because credential_message takes it as part of the message that gets
  // blinded.
  if (RAND_bytes(request.nonce.data(), static_cast<int>(request.nonce.size())) != 1) {
    ERR_clear_error();
    return layer_error(kInternalError);
  }
  auto loaded = load_modulus(key);
  if (!loaded) return loaded.error();
  // This loaded modulus is used only to draw the factor; blind_message_with_factor loads its own.
  auto factor = random_factor(*loaded, key.modulus_size());
  if (!factor) return factor.error();
  CredentialMessage message = credential_message(plan, adult, day, request.nonce);
  auto blinded = blind_message_with_factor(key, message, factor->view());
  if (!blinded) return blinded.error();
  request.blind_message = std::move(blinded->blind_message);
  request.blinding_secret = std::move(blinded->blinding_secret);
  request.day = day;
  request.adult = adult;
  request.plan = plan;
  return request;
}

proto::Outcome<Credential> finish_credential(CredentialRequest&& request, const IssuerPublicKey& key,
                                             std::span<const std::uint8_t> blind_signature) {
  // Moving the request into a local consumes the caller's request, including its blinding secret,
  // on every return path.
  CredentialRequest consumed = std::move(request);
  auto signature = unblind_signature(key, blind_signature, consumed.blinding_secret.view());
  if (!signature) return signature.error();
  Credential credential;
  credential.plan = consumed.plan;
  credential.adult = consumed.adult;
  credential.day = consumed.day;
  credential.nonce = consumed.nonce;
  credential.signature = std::move(*signature);
  // The unblinded signature is checked against the rebuilt message before the credential is
  // returned.
  auto verified = verify_credential(credential, key);
  if (!verified) return verified.error();
  return credential;
}

proto::Outcome<void> verify_credential(const Credential& credential, const IssuerPublicKey& key) {
  // Rebuilds the signed message from the credential's own fields, so a changed plan, adult flag,
  // day or nonce fails verification.
  CredentialMessage message = credential_message(credential.plan, credential.adult, credential.day, credential.nonce);
  if (!verify_pss_zero_salt(key, message, credential.signature)) return ProtoError::invalid_signature();
  return {};
}
