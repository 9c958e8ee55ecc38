/*
 * Wraps OpenSSL's Ed25519 for the protocol's device key and builds the signed request text and the
 * authorization value from it. from_seed derives the public key once and keeps the seed; sign and
 * ed25519_verify each make a one-shot context and free it. signing_text fixes the bytes both sides
 * sign, device_authorization_at signs them and writes the same ts into the header, and
 * device_authorization only adds the clock reading.
 */
#include "proto/signing.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>

#include "proto/base64url.h"
#include "proto/digest.h"

namespace {

EVP_PKEY* as_pkey(void* p) { return static_cast<EVP_PKEY*>(p); }

}  // namespace

// The deleter behind pkey_, which lets the header hold the key as void* without naming OpenSSL
// types.
void Ed25519Key::PkeyFree::operator()(void* pkey) const { EVP_PKEY_free(as_pkey(pkey)); }

Ed25519Key::~Ed25519Key() = default;

std::optional<Ed25519Key> Ed25519Key::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedSize) return std::nullopt;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (pkey == nullptr) return std::nullopt;
  Ed25519Key key;
  // Ownership passes to key before the public key is read, so the early return below still frees
  // the OpenSSL key.
  key.pkey_.reset(pkey);
  std::size_t len = key.public_key_.size();
  if (EVP_PKEY_get_raw_public_key(pkey, key.public_key_.data(), &len) != 1 || len != key.public_key_.size()) {
    return std::nullopt;
  }
  // The seed is copied only once the key is complete, so a refused seed is never held.
  key.seed_ = SecretBytes(seed);
  return key;
}

Ed25519Signature Ed25519Key::sign(std::span<const std::uint8_t> message) const {
  Ed25519Signature sig{};
  std::size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, so the digest arguments are null and the whole message goes
  // to the one-shot EVP_DigestSign.
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, as_pkey(pkey_.get())) == 1 &&
            EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1 && len == sig.size();
  // EVP_MD_CTX_free accepts null, so this also covers a failed allocation of ctx.
  EVP_MD_CTX_free(ctx);
  // Fails only when OpenSSL cannot allocate; a request must never carry a
  // made-up signature, so stop there.
  if (!ok) std::abort();
  return sig;
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  // Wrong lengths are refused here, before OpenSSL sees them.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::string signing_text(std::string_view method, std::string_view path, std::optional<std::string_view> query,
                         std::uint64_t ts, std::span<const std::uint8_t> body) {
  std::string text = "kiv-request-v1\n";
  // Only ASCII a to z are raised, so "post" becomes "POST"; every other byte, including non-ASCII,
  // passes unchanged.
  for (char c : method) text.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  text += '\n';
  text += path;
  // A present but empty query still adds "?", so nullopt and "" sign different texts.
  if (query) {
    text += '?';
    text += *query;
  }
  text += '\n';
  text += std::to_string(ts);
  text += '\n';
  text += hex_lower(sha256(body));
  return text;
}

std::string device_authorization_at(std::string_view method, std::string_view path,
                                    std::optional<std::string_view> query, std::span<const std::uint8_t> body,
                                    const Ed25519Key& key, std::string_view device_id, std::uint64_t ts) {
  // The same ts goes into the signed text and the header, so the relay can rebuild the text from
  // the header alone.
  Ed25519Signature sig = key.sign(signing_text(method, path, query, ts, body));
  std::string value = "KIV-Device id=";
  value += device_id;
  value += ",ts=";
  value += std::to_string(ts);
  value += ",sig=";
  value += base64url_encode(sig);
  return value;
}

std::string device_authorization(std::string_view method, std::string_view path, std::optional<std::string_view> query,
                                 std::span<const std::uint8_t> body, const Ed25519Key& key,
                                 std::string_view device_id) {
  return device_authorization_at(method, path, query, body, key, device_id, signing_clock_secs());
}

std::uint64_t signing_clock_secs() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock before 1970 gives a negative count, which is clamped to 0 so the unsigned cast cannot
  // wrap.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}
