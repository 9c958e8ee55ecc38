/*
 * Tests the blind-signature code against the RFC 9474 known-answer vectors, step by step:
 * encoding, blinding with a fixed factor, the relay's raw RSA signing, unblinding and
 * verification, with OpenSSL's own RSASSA-PSS verifier as a second check. Further tests build
 * SubjectPublicKeyInfo DER by hand and check which issuer keys are accepted and which error text a
 * refused key gets. The round-trip tests generate a real key, and the test itself plays the relay
 * by computing m^d mod n on each blinded message. The BlindRoundTrip fixture shares one 2048-bit
 * key across its tests; it is created in SetUpTestSuite and deleted in TearDownTestSuite.
 */
#include "proto/blind.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <boost/json.hpp>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "proto/base64url.h"
#include "proto/digest.h"

namespace {

// Deleters that let std::unique_ptr own OpenSSL objects, so a failed ASSERT that returns early
// still frees them.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads pairs of hex digits, so "0a1f" gives {0x0a, 0x1f}; a trailing odd digit is dropped because
// of the i + 1 bound, and an empty string gives no bytes.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Reads the bytes as a big-endian number, so leading zero bytes vanish: {0x00, 0x01} becomes 1.
Bn bn(std::span<const std::uint8_t> b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// Writes the number big-endian, left-padded with zeros to exactly size bytes; a number too long
// for size makes BN_bn2binpad fail the check.
Bytes bn_bytes(const BIGNUM* b, std::size_t size) {
  Bytes out(size);
  EXPECT_GT(BN_bn2binpad(b, out.data(), static_cast<int>(size)), 0);
  return out;
}

Bytes concat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Round-trips the modulus through a BIGNUM, so leading zero bytes are stripped and modulus_bits
// counts from the top set bit: 257 bytes with a top byte of 0x01 give 2049 bits.
IssuerPublicKey key_from(std::span<const std::uint8_t> n, std::uint32_t e) {
  Bn b = bn(n);
  IssuerPublicKey key;
  key.modulus = bn_bytes(b.get(), static_cast<std::size_t>(BN_num_bytes(b.get())));
  key.exponent = e;
  key.modulus_bits = static_cast<std::size_t>(BN_num_bits(b.get()));
  return key;
}

// A plain RSA public key for OpenSSL's own verification.
Pkey rsa_public_pkey(const IssuerPublicKey& key) {
  Bn n = bn(key.modulus);
  Bn e(BN_new());
  BN_set_word(e.get(), key.exponent);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  // The key is built as plain "RSA", not "RSA-PSS", so it carries no padding of its own and
  // openssl_pss_verify sets the padding for each check.
  EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return Pkey(pkey);
}

// RSASSA-PSS verification by OpenSSL with SHA-384 and MGF1-SHA-384.
bool openssl_pss_verify(const IssuerPublicKey& key, std::span<const std::uint8_t> message,
                        std::span<const std::uint8_t> signature, int salt_len) {
  // The steps are joined with &&, so the first that fails makes ok false. The salt length is
  // passed in, so OpenSSL demands exactly that length: 0 for the program's signatures, the
  // vector's salt size otherwise.
  Pkey pkey = rsa_public_pkey(key);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_sha384(), nullptr, pkey.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt_len) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha384()) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  // pctx belongs to ctx after EVP_DigestVerifyInit, so freeing ctx frees both.
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The relay's side: s = m^d mod n.
Bytes relay_sign(std::span<const std::uint8_t> blinded, const BIGNUM* d, const IssuerPublicKey& key) {
  // A raw private-key operation with no padding, as blind signing needs. The result is padded to
  // the modulus size so it compares byte for byte with the vectors' blind_sig.
  Bn m = bn(blinded), n = bn(key.modulus), s(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  EXPECT_EQ(BN_mod_exp(s.get(), m.get(), d, n.get(), ctx), 1);
  BN_CTX_free(ctx);
  return bn_bytes(s.get(), key.modulus_size());
}

// Computes value^-1 mod n; the check fails when the value shares a factor with n and has no
// inverse.
Bytes inverse_mod(std::span<const std::uint8_t> value, const IssuerPublicKey& key) {
  Bn v = bn(value), n = bn(key.modulus), out(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  EXPECT_NE(BN_mod_inverse(out.get(), v.get(), n.get(), ctx), nullptr);
  BN_CTX_free(ctx);
  return bn_bytes(out.get(), key.modulus_size());
}

// EMSA-PSS with a salt, for the salted known-answer vectors only; the program
// itself encodes with salt length 0.
Bytes salted_pss_encode(std::span<const std::uint8_t> message, std::span<const std::uint8_t> salt,
                        std::size_t em_bits) {
  // h_len is the SHA-384 output size. em_len rounds em_bits up to whole bytes: for a 2048-bit
  // modulus em_bits is 2047 and em_len is 256.
  const std::size_t h_len = 48, em_len = (em_bits + 7) / 8;
  Sha384Digest m_hash = sha384(message);
  // M' is eight zero bytes, then the message hash, then the salt; its hash H seeds the mask.
  Bytes prime(8, 0);
  prime.insert(prime.end(), m_hash.begin(), m_hash.end());
  prime.insert(prime.end(), salt.begin(), salt.end());
  Sha384Digest h = sha384(prime);
  // DB is zeros, 0x01 and the salt, em_len - h_len - 1 bytes in all: with em_len 256 and a 48-byte
  // salt, 158 zeros + 1 + 48 = 207.
  Bytes db(em_len - salt.size() - h_len - 2, 0);
  db.push_back(0x01);
  db.insert(db.end(), salt.begin(), salt.end());
  Bytes mask = mgf1_sha384(h, db.size());
  for (std::size_t i = 0; i < db.size(); ++i) db[i] ^= mask[i];
  // Clears the 8 * em_len - em_bits top bits: for em_bits 2047 one bit goes (mask 0x7F), which
  // keeps the encoded number below the modulus.
  db[0] &= static_cast<std::uint8_t>(0xFF >> (8 * em_len - em_bits));
  // EM is the masked DB, then H, then the trailer byte 0xBC.
  db.insert(db.end(), h.begin(), h.end());
  db.push_back(0xBC);
  return db;
}

// ---- RFC 9474 known-answer vectors ----

struct Vector {
  std::string name;
  IssuerPublicKey key;
  // The private exponent, so the test can act as the relay and sign blinded messages.
  Bn d;
  Bytes prepared_msg, salt, encoded_msg, inv, blinded_msg, blind_sig, sig;
};

// The file is read whole from the source tree; a missing field makes at() throw. Every field is
// hex, and e is read as a big-endian integer.
std::vector<Vector> load_vectors() {
  std::ifstream in(KIV_SOURCE_DIR "/tests/vectors/rfc9474.json");
  std::stringstream text;
  text << in.rdbuf();
  boost::json::value doc = boost::json::parse(text.str());
  std::vector<Vector> out;
  for (const auto& item : doc.at("vectors").as_array()) {
    const auto& o = item.as_object();
    auto hex = [&](const char* field) { return from_hex(o.at(field).as_string()); };
    Vector v;
    v.name = std::string(o.at("name").as_string());
    Bytes e = hex("e");
    std::uint32_t exponent = 0;
    // Folds the big-endian exponent bytes into an integer: 01 00 01 gives 65537.
    for (std::uint8_t b : e) exponent = (exponent << 8) | b;
    v.key = key_from(hex("n"), exponent);
    v.d = bn(hex("d"));
    // The prepared message is msg_prefix followed by msg; the check below compares it with the
    // file's own prepared_msg.
    v.prepared_msg = concat(hex("msg_prefix"), hex("msg"));
    EXPECT_EQ(v.prepared_msg, hex("prepared_msg"));
    v.salt = hex("salt");
    v.encoded_msg = hex("encoded_msg");
    v.inv = hex("inv");
    v.blinded_msg = hex("blinded_msg");
    v.blind_sig = hex("blind_sig");
    v.sig = hex("sig");
    out.push_back(std::move(v));
  }
  return out;
}

TEST(BlindVectors, ReproduceEveryStep) {
  std::vector<Vector> vectors = load_vectors();
  // The file is expected to hold exactly four vectors.
  ASSERT_EQ(vectors.size(), 4u);
  bool saw_program_variant = false;
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    // An empty salt marks the zero-salt variant, the only one the program's own encoder and
    // verifier handle; salted vectors go through the local salted_pss_encode and
    // blind_encoded_message.
    const bool zero_salt = v.salt.empty();
    // EMSA-PSS encodes to one bit fewer than the modulus, so an encoding always stays below n.
    const std::size_t em_bits = v.key.modulus_bits - 1;
    // Fails the run if the variant the program uses is absent, since the loop could otherwise pass
    // without ever covering it.
    saw_program_variant |= v.name == "RSABSSA-SHA384-PSSZERO-Deterministic";

    Bytes encoded = zero_salt ? emsa_pss_encode_zero_salt(v.prepared_msg, em_bits).value()
                              : salted_pss_encode(v.prepared_msg, v.salt, em_bits);
    EXPECT_EQ(encoded, v.encoded_msg);

    // The blinding factor r is the inverse of inv.
    Bytes r = inverse_mod(v.inv, v.key);
    // The zero-salt path encodes the prepared message itself; the salted path starts from the
    // vector's encoded message. Both blind with the fixed r, so the output is deterministic and
    // must equal blinded_msg. The returned blinding secret must equal inv, the value that
    // unblinding uses.
    auto blinded = zero_salt ? blind_message_with_factor(v.key, v.prepared_msg, r)
                             : blind_encoded_message(v.key, v.encoded_msg, r);
    ASSERT_TRUE(blinded);
    EXPECT_EQ(blinded->blind_message, v.blinded_msg);
    EXPECT_EQ(Bytes(blinded->blinding_secret.view().begin(), blinded->blinding_secret.view().end()), v.inv);

    // Signs the vector's blinded message rather than our own, so a blinding mismatch above does
    // not also fail this step.
    EXPECT_EQ(relay_sign(v.blinded_msg, v.d.get(), v.key), v.blind_sig);
    auto sig = unblind_signature(v.key, v.blind_sig, v.inv);
    ASSERT_TRUE(sig);
    EXPECT_EQ(*sig, v.sig);

    // OpenSSL checks every vector with its own salt length. The program's verifier must accept
    // only the zero-salt ones and reject the salted ones.
    EXPECT_TRUE(openssl_pss_verify(v.key, v.prepared_msg, v.sig, static_cast<int>(v.salt.size())));
    EXPECT_EQ(verify_pss_zero_salt(v.key, v.prepared_msg, v.sig), zero_salt);
    Bytes other = v.prepared_msg;
    // Flipping the lowest bit of the message's last byte must break verification.
    other.back() ^= 1;
    EXPECT_FALSE(verify_pss_zero_salt(v.key, other, v.sig));
  }
  EXPECT_TRUE(saw_program_variant);
}

// Zero-salt encoding needs h_len + 2 = 50 bytes: 8 * 49 bits gives em_len 49 and is refused, while
// 8 * 50 gives a 50-byte encoding ending in 0xBC.
TEST(BlindEncoding, RefusesTooFewBits) {
  Bytes msg = {1, 2, 3};
  auto too_small = emsa_pss_encode_zero_salt(msg, 8 * 49);
  ASSERT_FALSE(too_small);
  EXPECT_EQ(too_small.error(), ProtoError::blind_signature("Encoding error"));
  auto smallest = emsa_pss_encode_zero_salt(msg, 8 * 50);
  ASSERT_TRUE(smallest);
  EXPECT_EQ(smallest->size(), 50u);
  EXPECT_EQ(smallest->back(), 0xBC);
}

// ---- issuer keys ----

// DER length octets; long says always use the two-byte form, as the relay
// writes its SubjectPublicKeyInfo headers.
Bytes der_header(std::uint8_t tag, std::size_t len, bool long_form) {
  // long_form forces the 0x82 two-byte length whatever len is. Otherwise the shortest form is
  // used: 100 gives one byte, 200 gives 0x81 0xC8, 300 gives 0x82 0x01 0x2C.
  if (long_form) return {tag, 0x82, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  if (len < 128) return {tag, static_cast<std::uint8_t>(len)};
  if (len < 256) return {tag, 0x81, static_cast<std::uint8_t>(len)};
  return {tag, 0x82, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

Bytes der(std::uint8_t tag, std::span<const std::uint8_t> content, bool long_form = false) {
  return concat(der_header(tag, content.size(), long_form), content);
}

Bytes der_integer(Bytes magnitude) {
  // DER integers are signed, so a leading 0 is added when the top bit is set, and an empty
  // magnitude becomes the single byte 0. A modulus starting 0xC5 therefore gets 257 content bytes.
  if (magnitude.empty() || magnitude[0] & 0x80) magnitude.insert(magnitude.begin(), 0);
  return der(0x02, magnitude);
}

// RSASSA-PSS-params with SHA-384, MGF1-SHA-384 and salt length 48 (RFC 4055).
const Bytes kPssAlgorithm = from_hex(
    "303d06092a864886f70d01010a3030a00d300b0609608648016503040202a11a301806092a864886f70d010108300b"
    "0609608648016503040202a203020130");
const Bytes kRsaAlgorithm = from_hex("300d06092a864886f70d0101010500");

// Builds SEQUENCE { algorithm, BIT STRING { 0 unused bits, SEQUENCE { INTEGER n, INTEGER e } } };
// the outer two use the two-byte length form.
Bytes spki(const Bytes& algorithm, std::span<const std::uint8_t> n, Bytes e) {
  Bytes rsa_key = der(0x30, concat(der_integer(Bytes(n.begin(), n.end())), der_integer(std::move(e))));
  Bytes bit_string = der(0x03, concat(Bytes{0x00}, rsa_key), true);
  return der(0x30, concat(algorithm, bit_string), true);
}

// Not a real RSA modulus, only bytes of a chosen bit length: a top byte of 0xC5 gives 8 * size
// bits, and a top byte of 0x01 gives 8 * size - 7, so 256 bytes make 2041 bits. The last byte is
// forced odd (0x5B).
Bytes modulus_of(std::size_t size, std::uint8_t top = 0xC5) {
  Bytes n(size, 0x5A);
  n[0] = top;
  n.back() |= 1;
  return n;
}

TEST(IssuerKey, ReadsRsaPssKeysOfTheAcceptedSizes) {
  struct Case {
    std::string name;
    Bytes n;
    Bytes e;
    std::uint32_t exponent;
    std::size_t bits;
  };
  // 2041 bits in 256 bytes is accepted here, while 2040 bits in 255 bytes is refused in the next
  // test.
  const Case cases[] = {
      {"2048 bits, 65537", modulus_of(256), {1, 0, 1}, 65537, 2048},
      {"2048 bits, 3", modulus_of(256), {3}, 3, 2048},
      {"2041 bits in 256 bytes", modulus_of(256, 0x01), {1, 0, 1}, 65537, 2041},
      {"3072 bits", modulus_of(384), {1, 0, 1}, 65537, 3072},
      {"4096 bits", modulus_of(512), {1, 0, 1}, 65537, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = issuer_public_key(base64url_encode(spki(kPssAlgorithm, c.n, c.e)));
    ASSERT_TRUE(key) << proto_error_text(key.error());
    EXPECT_EQ(key->modulus, c.n);
    EXPECT_EQ(key->exponent, c.exponent);
    EXPECT_EQ(key->modulus_bits, c.bits);
    EXPECT_EQ(key->modulus_size(), c.n.size());
  }
}

TEST(IssuerKey, RefusesOtherKeysWithTheLayersText) {
  const Bytes good = spki(kPssAlgorithm, modulus_of(256), {1, 0, 1});
  Bytes wrong_oid = good;
  // Byte 16 is the last byte of the algorithm's OID, after the four outer header bytes and four
  // header bytes of the algorithm, so the key names some other algorithm.
  wrong_oid[16] = 0x0B;
  Bytes no_params = spki(from_hex("300b06092a864886f70d01010a"), modulus_of(256), {1, 0, 1});
  Bytes alg_len_past_end = good;
  // Byte 5 is the algorithm SEQUENCE's short-form length; 0xFF claims more bytes than the DER
  // holds.
  alg_len_past_end[5] = 0xFF;
  Bytes not_a_key = good;
  not_a_key[good.size() - 270] ^= 0xFF;  // inside the RSA key's own header
  // A 500-byte exponent pushes the whole DER past the 800-byte case below.
  Bytes too_long = spki(kPssAlgorithm, modulus_of(256), Bytes(500, 1));
  struct Case {
    std::string name;
    Bytes der;
    std::string_view text;
  };
  // Faults of form are expected to give "Encoding error", and readable keys with a refused size or
  // exponent "Unsupported parameters".
  const Case cases[] = {
      {"rsaEncryption key", spki(kRsaAlgorithm, modulus_of(256), {1, 0, 1}), "Encoding error"},
      {"another algorithm", wrong_oid, "Encoding error"},
      {"RSASSA-PSS without parameters", no_params, "Encoding error"},
      {"algorithm length past the end", alg_len_past_end, "Encoding error"},
      {"unreadable key", not_a_key, "Encoding error"},
      {"72 bytes", Bytes(good.begin(), good.begin() + 72), "Encoding error"},
      {"truncated", Bytes(good.begin(), good.end() - 1), "Encoding error"},
      {"over 800 bytes", too_long, "Encoding error"},
      {"empty", {}, "Encoding error"},
      {"1024 bits", spki(kPssAlgorithm, modulus_of(128), {1, 0, 1}), "Unsupported parameters"},
      {"2040 bits", spki(kPssAlgorithm, modulus_of(255), {1, 0, 1}), "Unsupported parameters"},
      {"4104 bits", spki(kPssAlgorithm, modulus_of(513), {1, 0, 1}), "Unsupported parameters"},
      {"exponent 17", spki(kPssAlgorithm, modulus_of(256), {17}), "Unsupported parameters"},
      {"exponent 65539", spki(kPssAlgorithm, modulus_of(256), {1, 0, 3}), "Unsupported parameters"},
      {"exponent 2^64+1", spki(kPssAlgorithm, modulus_of(256), {1, 0, 0, 0, 0, 0, 0, 0, 1}), "Unsupported parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = issuer_public_key(base64url_encode(c.der));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), ProtoError::blind_signature(std::string(c.text)));
  }
}

TEST(IssuerKey, RefusesTextThatIsNotBase64Url) {
  const std::string text = base64url_encode(spki(kPssAlgorithm, modulus_of(256), {1, 0, 1}));
  ASSERT_TRUE(issuer_public_key(text));
  // Padding, the standard alphabet's '+' and '/', a trailing space and a dropped first character
  // must each fail as a malformed credential, not as a blind-signature error.
  const std::string cases[] = {text + "=", text.substr(0, 10) + "+" + text.substr(11),
                               text.substr(0, 10) + "/" + text.substr(11), text + " ", text.substr(1)};
  for (const std::string& bad : cases) {
    auto key = issuer_public_key(bad);
    ASSERT_FALSE(key);
    EXPECT_EQ(proto_error_text(key.error()), "the credential is malformed");
  }
}

// ---- a fresh RSASSA-PSS key, with the relay's side played by the test ----

struct RelayKey {
  Pkey pkey;
  Bn d;
  IssuerPublicKey key;
};

// Generates an RSA-PSS key restricted to SHA-384, MGF1-SHA-384 and salt 0, keeps d for signing,
// and passes OpenSSL's own SubjectPublicKeyInfo through issuer_public_key, so the parser is tested
// on DER it did not help write.
RelayKey make_relay_key(int bits) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr);
  EVP_PKEY* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_keygen_md(ctx, EVP_sha384()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_keygen_mgf1_md(ctx, EVP_sha384()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_keygen_saltlen(ctx, 0), 1);
  EXPECT_EQ(EVP_PKEY_keygen(ctx, &raw), 1);
  EVP_PKEY_CTX_free(ctx);
  RelayKey out{Pkey(raw), nullptr, {}};
  BIGNUM* d = nullptr;
  // EVP_PKEY_get_bn_param allocates d; out.d takes ownership of it.
  EXPECT_EQ(EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_RSA_D, &d), 1);
  out.d.reset(d);

  // What the relay publishes: its own DER SubjectPublicKeyInfo as base64url.
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer, which is released with OPENSSL_free once
  // encoded.
  int len = i2d_PUBKEY(raw, &der);
  EXPECT_GT(len, 0);
  std::string spki_text = base64url_encode(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  auto key = issuer_public_key(spki_text);
  EXPECT_TRUE(key) << proto_error_text(key.error());
  // If the key is refused, out.key stays default-constructed and the EXPECT above reports the
  // error.
  if (key) out.key = std::move(*key);
  return out;
}

class BlindRoundTrip : public testing::Test {
 protected:
  // One 2048-bit key, created once and shared by every test in the suite.
  static void SetUpTestSuite() { relay_ = new RelayKey(make_relay_key(2048)); }
  static void TearDownTestSuite() { delete relay_; }

  // Runs the whole flow: begin a request, sign its blinded message as the relay, then finish
  // (unblind and check). A failure returns an empty Credential, so later checks fail rather than
  // crash.
  static Credential issue(CredentialPlan plan, bool adult, std::uint32_t day, const RelayKey& relay = *relay_) {
    auto request = begin_credential_request(relay.key, plan, adult, day);
    EXPECT_TRUE(request);
    Bytes blind_sig = relay_sign(request->blind_message, relay.d.get(), relay.key);
    auto credential = finish_credential(std::move(*request), relay.key, blind_sig);
    EXPECT_TRUE(credential) << proto_error_text(credential.error());
    return credential ? *credential : Credential{};
  }

  static RelayKey* relay_;
};
RelayKey* BlindRoundTrip::relay_ = nullptr;

TEST_F(BlindRoundTrip, FinishedSignatureVerifiesWithOpenSsl) {
  ASSERT_EQ(relay_->key.modulus_bits, 2048u);
  Credential c = issue(CredentialPlan::Chat, true, 20000);
  EXPECT_EQ(c.plan, CredentialPlan::Chat);
  EXPECT_TRUE(c.adult);
  EXPECT_EQ(c.day, 20000u);
  ASSERT_EQ(c.signature.size(), 256u);
  CredentialMessage message = credential_message(c.plan, c.adult, c.day, c.nonce);
  // Salt length 0: the program's signatures are zero-salt PSS.
  EXPECT_TRUE(openssl_pss_verify(relay_->key, message, c.signature, 0));
  EXPECT_TRUE(verify_credential(c, relay_->key));

  // The credential must survive a round trip through its text token and still verify.
  auto parsed = parse_credential_token(encode_credential_token(c));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(verify_credential(*parsed, relay_->key));
}

TEST_F(BlindRoundTrip, ChangedFieldsFailVerification) {
  const Credential good = issue(CredentialPlan::Agent, false, 480000);
  struct Case {
    std::string name;
    void (*change)(Credential&);
  };
  // Each row changes one field or the signature; every change must give InvalidSignature,
  // including lengths that differ from the modulus size and the values 0 and all-0xFF.
  const Case cases[] = {
      {"nonce", [](Credential& c) { c.nonce[31] ^= 0x01; }},
      {"day", [](Credential& c) { c.day += 1; }},
      {"plan", [](Credential& c) { c.plan = CredentialPlan::Chat; }},
      {"adult flag", [](Credential& c) { c.adult = true; }},
      {"signature bit", [](Credential& c) { c.signature[100] ^= 0x10; }},
      {"signature one byte short", [](Credential& c) { c.signature.pop_back(); }},
      {"signature one byte long", [](Credential& c) { c.signature.push_back(0); }},
      {"signature zero", [](Credential& c) { c.signature.assign(256, 0x00); }},
      {"signature above n", [](Credential& c) { c.signature.assign(256, 0xFF); }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Credential c = good;
    row.change(c);
    auto verified = verify_credential(c, relay_->key);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), ProtoError::invalid_signature());
    // OpenSSL is asked only about 256-byte signatures, the modulus size.
    if (c.signature.size() == 256) {
      EXPECT_FALSE(
          openssl_pss_verify(relay_->key, credential_message(c.plan, c.adult, c.day, c.nonce), c.signature, 0));
    }
  }
}

TEST_F(BlindRoundTrip, FinishRefusesBadBlindSignatures) {
  auto other = begin_credential_request(relay_->key, CredentialPlan::Day, false, 7);
  ASSERT_TRUE(other);
  const Bytes other_sig = relay_sign(other->blind_message, relay_->d.get(), relay_->key);
  struct Case {
    std::string name;
    Bytes blind_sig;  // empty: sign this request's message, then cut a byte
  };
  const Case cases[] = {
      {"one byte shorter", {}},
      {"another request's blind signature", other_sig},
      {"above the modulus", Bytes(256, 0xFF)},
      {"zero", Bytes(256, 0x00)},
      {"one byte longer", Bytes(257, 0x01)},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto request = begin_credential_request(relay_->key, CredentialPlan::Day, false, 7);
    ASSERT_TRUE(request);
    Bytes blind_sig = row.blind_sig;
    // An empty entry means: sign this request's real blinded message, then drop its last byte.
    if (blind_sig.empty()) {
      blind_sig = relay_sign(request->blind_message, relay_->d.get(), relay_->key);
      blind_sig.pop_back();
    }
    auto credential = finish_credential(std::move(*request), relay_->key, blind_sig);
    ASSERT_FALSE(credential);
    EXPECT_EQ(proto_error_text(credential.error()), "the signature is invalid");
    EXPECT_TRUE(request->blinding_secret.empty());  // consumed and wiped either way
  }
}

// Two requests with identical inputs must differ in nonce and blinded message; both sizes match
// the 2048-bit modulus, 256 bytes.
TEST_F(BlindRoundTrip, RequestsAreFreshEachTime) {
  auto a = begin_credential_request(relay_->key, CredentialPlan::Chat, false, 20000);
  auto b = begin_credential_request(relay_->key, CredentialPlan::Chat, false, 20000);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->blind_message, b->blind_message);
  EXPECT_EQ(a->blind_message.size(), 256u);
  EXPECT_EQ(a->blinding_secret.size(), 256u);
  EXPECT_EQ(a->plan, CredentialPlan::Chat);
  EXPECT_EQ(a->day, 20000u);
  EXPECT_FALSE(a->adult);
}

// An RSA key of exactly `bits` bits from two primes, for sizes key generation
// does not hit exactly.
RelayKey make_key_from_primes(int bits) {
  // p gets bits / 2 bits and q the rest (1024 and 1025 for 2049). Their product can come out one
  // bit short, so the loop retries until n has exactly bits bits and 65537 is invertible mod
  // (p-1)(q-1). No EVP_PKEY is built; signing needs only d and n.
  BN_CTX* ctx = BN_CTX_new();
  Bn p(BN_new()), q(BN_new()), n(BN_new()), e(BN_new()), phi(BN_new()), p1(BN_new()), q1(BN_new()), d(BN_new());
  BN_set_word(e.get(), 65537);
  do {
    EXPECT_EQ(BN_generate_prime_ex(p.get(), bits / 2, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(BN_generate_prime_ex(q.get(), bits - bits / 2, 0, nullptr, nullptr, nullptr), 1);
    BN_mul(n.get(), p.get(), q.get(), ctx);
    BN_sub(p1.get(), p.get(), BN_value_one());
    BN_sub(q1.get(), q.get(), BN_value_one());
    BN_mul(phi.get(), p1.get(), q1.get(), ctx);
  } while (BN_num_bits(n.get()) != bits || BN_mod_inverse(d.get(), e.get(), phi.get(), ctx) == nullptr);
  BN_CTX_free(ctx);
  Bytes n_bytes = bn_bytes(n.get(), static_cast<std::size_t>(BN_num_bytes(n.get())));
  return RelayKey{nullptr, std::move(d), key_from(n_bytes, 65537)};
}

// With 2,049 bits the encoded message is a byte shorter than the modulus.
TEST(BlindOddModulus, RoundTripsWhenTheEncodingIsShorterThanTheModulus) {
  // 2049 bits need 257 modulus bytes, but em_bits is 2048, so em_len is 256 and the encoding is a
  // byte shorter than the modulus.
  RelayKey relay = make_key_from_primes(2049);
  ASSERT_EQ(relay.key.modulus_bits, 2049u);
  ASSERT_EQ(relay.key.modulus_size(), 257u);
  auto request = begin_credential_request(relay.key, CredentialPlan::Day, true, 555555);
  ASSERT_TRUE(request);
  Bytes blind_sig = relay_sign(request->blind_message, relay.d.get(), relay.key);
  auto credential = finish_credential(std::move(*request), relay.key, blind_sig);
  ASSERT_TRUE(credential) << proto_error_text(credential.error());
  EXPECT_TRUE(openssl_pss_verify(
      relay.key, credential_message(credential->plan, credential->adult, credential->day, credential->nonce),
      credential->signature, 0));
}

}  // namespace
