/*
 * Tests the Ed25519 key against published vectors, its refusal of bad seed lengths and the
 * rejection of altered inputs by verification. Then it checks signing_text byte for byte, and that
 * the authorization value carries a signature that verifies over the text for its own id and ts.
 * Keys are built from hex seeds through from_hex. The last test brackets the wall clock with
 * std::time to check the ts that device_authorization reads.
 */
#include "proto/signing.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "proto/base64url.h"

namespace {

// Turns each pair of hex digits into a byte; an empty string gives no bytes, which the first RFC
// case uses as its empty message, and a trailing odd digit is dropped.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The digest line expected whenever a case signs an empty body.
constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Uses the seed of the first RFC case so the key is the same in every test; the dereference relies
// on from_seed accepting it.
Ed25519Key test_key() {
  return *Ed25519Key::from_seed(from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
}

TEST(Ed25519Key, MatchesTheRfc8032Vectors) {
  struct Case {
    std::string_view seed, public_key, message, signature;
  };
  // RFC 8032, section 7.1, tests 1 and 2.
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.public_key));
    auto key = Ed25519Key::from_seed(from_hex(c.seed));
    ASSERT_TRUE(key);
    // Besides the signature, checks the derived public key and that seed() returns the bytes
    // given.
    EXPECT_EQ(Bytes(key->public_key().begin(), key->public_key().end()), from_hex(c.public_key));
    EXPECT_EQ(Bytes(key->seed().begin(), key->seed().end()), from_hex(c.seed));
    Bytes message = from_hex(c.message);
    Ed25519Signature sig = key->sign(message);
    EXPECT_EQ(Bytes(sig.begin(), sig.end()), from_hex(c.signature));
    EXPECT_TRUE(ed25519_verify(key->public_key(), message, sig));
  }
}

TEST(Ed25519Key, RefusesSeedsOfAnotherLength) {
  // One short, one long and one empty seed; only exactly 32 bytes are accepted.
  EXPECT_FALSE(Ed25519Key::from_seed(Bytes(31, 7)));
  EXPECT_FALSE(Ed25519Key::from_seed(Bytes(33, 7)));
  EXPECT_FALSE(Ed25519Key::from_seed(Bytes{}));
}

TEST(Ed25519Key, VerificationFailsForAnyChange) {
  Ed25519Key key = test_key();
  Ed25519Key other = *Ed25519Key::from_seed(Bytes(32, 1));
  const std::string message = "kiv-request-v1";
  const Ed25519Signature sig = key.sign(message);
  Ed25519Signature flipped = sig;
  // Flipping one bit of one signature byte must be enough to fail.
  flipped[10] ^= 1;
  EXPECT_TRUE(ed25519_verify(key.public_key(), as_bytes_view(message), sig));
  EXPECT_FALSE(ed25519_verify(key.public_key(), as_bytes_view("kiv-request-v2"), sig));
  EXPECT_FALSE(ed25519_verify(key.public_key(), as_bytes_view(message), flipped));
  EXPECT_FALSE(ed25519_verify(other.public_key(), as_bytes_view(message), sig));
  // The truncated signature and public key fail on ed25519_verify's own length check, before
  // OpenSSL is called.
  EXPECT_FALSE(ed25519_verify(key.public_key(), as_bytes_view(message), std::span(sig).first(63)));
  EXPECT_FALSE(ed25519_verify(std::span(key.public_key()).first(31), as_bytes_view(message), sig));
}

TEST(SigningText, FiveLinesJoinedByLineFeeds) {
  struct Case {
    std::string name;
    std::string_view method, path;
    std::optional<std::string_view> query;
    std::uint64_t ts;
    std::string_view body;
    std::string expected;
  };
  // Covers an upper-case method passed through, a lower-case one raised, a base path kept as
  // given, a query, an empty query that still leaves "?", and the largest 64-bit ts written in
  // full decimal.
  const Case cases[] = {
      {"account", "GET", "/v1/account", std::nullopt, 1700000000, "",
       "kiv-request-v1\nGET\n/v1/account\n1700000000\n" + std::string(kEmptyDigest)},
      {"device removal", "DELETE", "/v1/devices/self", std::nullopt, 1700000000, "",
       "kiv-request-v1\nDELETE\n/v1/devices/self\n1700000000\n" + std::string(kEmptyDigest)},
      {"base path of the relay", "GET", "/relay/v1/account", std::nullopt, 1, "",
       "kiv-request-v1\nGET\n/relay/v1/account\n1\n" + std::string(kEmptyDigest)},
      {"lower-case method", "post", "/v1/credentials", std::nullopt, 0, "abc",
       "kiv-request-v1\nPOST\n/v1/credentials\n0\nba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"query", "GET", "/v1/keys", "plan=chat&x=%20", 42, "",
       "kiv-request-v1\nGET\n/v1/keys?plan=chat&x=%20\n42\n" + std::string(kEmptyDigest)},
      {"empty query", "GET", "/v1/keys", "", 42, "",
       "kiv-request-v1\nGET\n/v1/keys?\n42\n" + std::string(kEmptyDigest)},
      {"largest time", "GET", "/", std::nullopt, 18446744073709551615u, "",
       "kiv-request-v1\nGET\n/\n18446744073709551615\n" + std::string(kEmptyDigest)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signing_text(c.method, c.path, c.query, c.ts, as_bytes_view(c.body)), c.expected);
  }
}

TEST(DeviceAuthorization, CarriesTheIdTimeAndSignatureOfTheText) {
  Ed25519Key key = test_key();
  const std::string value = device_authorization_at("GET", "/v1/account", std::nullopt, {}, key, "dev_7Qx", 1700000000);
  const std::string prefix = "KIV-Device id=dev_7Qx,ts=1700000000,sig=";
  ASSERT_TRUE(value.starts_with(prefix)) << value;
  const std::string sig_text = value.substr(prefix.size());
  // 64 signature bytes are 512 bits, which unpadded base64url spends in 86 characters of the
  // URL-safe alphabet checked next.
  EXPECT_EQ(sig_text.size(), 86u);
  EXPECT_EQ(sig_text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto sig = base64url_decode(sig_text);
  ASSERT_TRUE(sig);
  // Rebuilding the text independently and verifying against it proves sig covers that text with ts
  // 1700000000.
  const std::string text = signing_text("GET", "/v1/account", std::nullopt, 1700000000, {});
  EXPECT_TRUE(ed25519_verify(key.public_key(), as_bytes_view(text), *sig));

  // Deterministic for the same second; another second signs another text.
  EXPECT_EQ(device_authorization_at("GET", "/v1/account", std::nullopt, {}, key, "dev_7Qx", 1700000000), value);
  const std::string later = device_authorization_at("GET", "/v1/account", std::nullopt, {}, key, "dev_7Qx", 1700000001);
  EXPECT_TRUE(later.starts_with("KIV-Device id=dev_7Qx,ts=1700000001,sig="));
  // Comparing from "sig=" onward isolates the signature from the ts that also differs in the
  // prefix.
  EXPECT_NE(later.substr(later.find("sig=")), value.substr(value.find("sig=")));
  // A ts of 0 is written as a plain 0.
  EXPECT_TRUE(
      device_authorization_at("GET", "/", std::nullopt, {}, key, "d", 0).starts_with("KIV-Device id=d,ts=0,sig="));
}

TEST(DeviceAuthorization, ReadsTheSystemClockOnce) {
  Ed25519Key key = test_key();
  // std::time is read before and after, so the ts inside the value must fall between the two
  // readings.
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const std::string value = device_authorization("DELETE", "/v1/devices/self", std::nullopt, {}, key, "dev");
  const auto after = static_cast<std::uint64_t>(std::time(nullptr));
  const std::size_t ts_at = value.find(",ts=") + 4;
  const std::uint64_t ts = std::stoull(value.substr(ts_at, value.find(",sig=") - ts_at));
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  auto sig = base64url_decode(value.substr(value.find("sig=") + 4));
  ASSERT_TRUE(sig);
  // Verifying over a text built with the parsed ts shows that the header's ts is the one that was
  // signed.
  EXPECT_TRUE(ed25519_verify(key.public_key(),
                             as_bytes_view(signing_text("DELETE", "/v1/devices/self", std::nullopt, ts, {})), *sig));
}

}  // namespace
