/*
 * Unit tests of the pure release functions, with no server. Signatures are made here with OpenSSL
 * from the test key's private half and checked against the built-in key. Around them are tests of
 * SHA256SUMS parsing and the digest lookup, version parsing and the newer-than rule, and the file
 * name, folder address and status texts. Each test walks a table of cases under SCOPED_TRACE, so a
 * failure names its case.
 */
#include "update/release.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "proto/digest.h"

namespace {

// A valid lower-case digest; kDigestB mixes cases to show that parsing stores digests in lower
// case.
const std::string kDigestA(64, 'a');
const std::string kDigestB = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123";

// The test release key's private half, from the test tree.
std::string test_private_key() {
  // Reads the private key PEM from the test tree; a missing file records a failure and yields an
  // empty string.
  std::FILE* file = std::fopen(KIV_SOURCE_DIR "/tests/kiv-sim/release-test-key.pem", "rb");
  EXPECT_NE(file, nullptr);
  if (!file) return {};
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  // An Ed25519 private key is 32 raw bytes, so the buffer needs no growing.
  std::string raw(32, '\0');
  std::size_t length = raw.size();
  EXPECT_EQ(EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length), 1);
  EVP_PKEY_free(key);
  return raw;
}

// Ed25519 signs the message in one call with no separate digest, hence the null digest in the
// init; the result is the 64-byte raw signature.
std::string sign(const std::string& private_key, std::string_view message) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(private_key.data()), 32);
  std::string signature(64, '\0');
  std::size_t length = 64;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return signature;
}

TEST(ReleaseKey, TheBuiltInKeyIsTheTestKeysPublicHalf) {
  const std::string_view pem = release_key_pem();
  // 113 bytes is three lines: the 27-byte BEGIN line, a 60-character base64 line with its line
  // feed, and the 25-byte END line.
  EXPECT_EQ(pem.size(), 113u);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PUBLIC KEY-----\n")) << pem;
  EXPECT_TRUE(pem.ends_with("\n-----END PUBLIC KEY-----\n")) << pem;
  auto key = release_public_key();
  ASSERT_TRUE(key.has_value()) << key.error().text();
  // A signature made with the test private key verifies with the built-in key, which shows this
  // build carries the test key's public half.
  const std::string message = "0000  VERSION\n";
  EXPECT_TRUE(verify_release_signature(*key, message, sign(test_private_key(), message)).has_value());
}

TEST(ReleaseKey, PemTextsThatAreNoEd25519Key) {
  const std::string line = "MCowBQYDK2VwAyEAnrEFCK8P++6phiWRhwQJcZqdZwALQcQrGrw3PNLKtVA=";
  struct Case {
    const char* name;
    std::string pem;
    const char* error;  // nullptr: accepted
  };
  // CRLF lines and blanks around the base64 line are accepted. Dropping one character leaves 59,
  // not a multiple of four, so it isn't valid base64. The X25519 text lacks its END line, yet the
  // expected error is the key-type one.
  const Case cases[] = {
      {"crlf lines", "-----BEGIN PUBLIC KEY-----\r\n" + line + "\r\n-----END PUBLIC KEY-----\r\n", nullptr},
      {"blanks around the line", "-----BEGIN PUBLIC KEY-----\n  " + line + " \n-----END PUBLIC KEY-----\n", nullptr},
      {"not base64", "-----BEGIN PUBLIC KEY-----\n" + line.substr(1) + "\n-----END PUBLIC KEY-----\n",
       "the release key isn't valid base64"},
      {"an RSA-sized key",
       "-----BEGIN PUBLIC KEY-----\nMCwwDQYJKoZIhvcNAQEBBQADGwAwGAIRAMVE9LwZGHk3ORLZaQ9aa9ECAwEAAQ==\n"
       "-----END PUBLIC KEY-----\n",
       "the release key isn't an Ed25519 public key"},
      {"an X25519 key", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VuAyEAnrEFCK8P++6phiWRhwQJcZqdZwALQcQrGrw3PNLKtVA=\n",
       "the release key isn't an Ed25519 public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = release_public_key_from_pem(c.pem);
    if (!c.error) {
      EXPECT_TRUE(key.has_value()) << key.error().text();
      continue;
    }
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().kind, ErrorKind::UpdateFailed);
    EXPECT_EQ(key.error().message, c.error);
  }
}

// Any change to the list, a signature of 63 or 65 bytes, armoured text or another key's signature
// fails with one and the same message.
TEST(ReleaseSignature, OnlyTheExactBytesWithTheReleaseKeyVerify) {
  const ReleaseKey key = *release_public_key();
  const std::string sums = kDigestA + "  VERSION\n";
  const std::string signature = sign(test_private_key(), sums);
  // Thirty-two bytes of 0x07 as a second private key, to sign with a key other than the release
  // key.
  std::string other_private(32, '\x07');
  struct Case {
    const char* name;
    std::string sums;
    std::string signature;
    bool good;
  };
  const Case cases[] = {
      {"as signed", sums, signature, true},
      {"one byte more", sums + "\n", signature, false},
      {"65 bytes", sums, signature + std::string(1, '\0'), false},
      {"63 bytes", sums, signature.substr(0, 63), false},
      {"armoured", sums, "-----BEGIN SIGNATURE-----", false},
      {"another key", sums, sign(other_private, sums), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_release_signature(key, c.sums, c.signature);
    EXPECT_EQ(verified.has_value(), c.good);
    if (!verified) {
      EXPECT_EQ(verified.error().kind, ErrorKind::UpdateFailed);
      // text() adds the "couldn't update kiv: " prefix to the message.
      EXPECT_EQ(verified.error().text(),
                "couldn't update kiv: the release isn't signed with kiv's release key, so kiv didn't install it");
    }
  }
}

TEST(Sha256Sums, Forms) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<SumsEntry> entries;  // empty with an error
    const char* error = nullptr;
  };
  const std::string lower_b = "0123456789abcdefabcdef0123456789abcdefabcdef0123456789abcdef0123";
  // Accepted: two blanks, or a blank and asterisks, as separator; blank or white-space lines
  // skipped; CRLF and a missing final line feed; upper-case digits stored in lower case; a
  // trailing blank kept in the name; empty text as an empty list. A tab, 63 or 65 digits, a
  // non-hex digit or any bad line fails the whole list, and invalid UTF-8 gives its own message.
  const Case cases[] = {
      {"two blanks", kDigestA + "  VERSION\n", {{kDigestA, "VERSION"}}},
      {"blank and asterisk", kDigestA + " *kiv-x\n", {{kDigestA, "kiv-x"}}},
      {"blanks and asterisks mixed", kDigestA + " * *kiv-x\n", {{kDigestA, "kiv-x"}}},
      {"a blank line between, no final line feed",
       kDigestA + "  VERSION\n\n  \t\n" + kDigestB + "  kiv-x",
       {{kDigestA, "VERSION"}, {lower_b, "kiv-x"}}},
      {"crlf lines",
       kDigestA + "  VERSION\r\n" + kDigestB + "  kiv-x\r\n",
       {{kDigestA, "VERSION"}, {lower_b, "kiv-x"}}},
      {"a trailing blank stays in the name", kDigestA + "  kiv-x \n", {{kDigestA, "kiv-x "}}},
      {"empty", "", {}},
      {"a tab for the blank", kDigestA + "\tVERSION\n", {}, "SHA256SUMS has a malformed line"},
      {"63 digits", kDigestA.substr(1) + "  VERSION\n", {}, "SHA256SUMS has a malformed line"},
      {"65 digits", kDigestA + "a  VERSION\n", {}, "SHA256SUMS has a malformed line"},
      {"not hex", std::string(63, 'a') + "g  VERSION\n", {}, "SHA256SUMS has a malformed line"},
      {"a good line, then a bad one", kDigestA + "  VERSION\nnonsense\n", {}, "SHA256SUMS has a malformed line"},
      {"not UTF-8", kDigestA + "  kiv-\xff\n", {}, "SHA256SUMS isn't text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = parse_sha256sums(c.text);
    if (c.error) {
      ASSERT_FALSE(entries.has_value());
      EXPECT_EQ(entries.error().kind, ErrorKind::UpdateFailed);
      EXPECT_EQ(entries.error().message, c.error);
    } else {
      ASSERT_TRUE(entries.has_value()) << entries.error().text();
      EXPECT_EQ(*entries, c.entries);
    }
  }
}

TEST(Sha256Sums, ListedDigests) {
  // The CRLF is part of the hashed bytes: the digest is of exactly what was downloaded, untrimmed.
  const std::string bytes = "0.1.6\r\n";
  const std::string digest = hex_lower(sha256(bytes));
  std::string upper = digest;
  // The cast to unsigned char keeps toupper defined for every byte.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string sums;
    const char* error;  // nullptr: matches
  };
  // Digests compare in either case; only the first VERSION entry counts, so a wrong first digest
  // fails even when the second matches; names compare exactly, so a trailing blank or other case
  // isn't listed.
  const Case cases[] = {
      {"listed", digest + "  VERSION\n", nullptr},
      {"upper-case digest", upper + "  VERSION\n", nullptr},
      {"the first of two entries counts", kDigestA + "  VERSION\n" + digest + "  VERSION\n",
       "VERSION doesn't match the signed release, so kiv didn't install it"},
      {"a trailing blank: not listed", digest + "  VERSION \n", "the signed release doesn't list VERSION"},
      {"other case: not listed", digest + "  version\n", "the signed release doesn't list VERSION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = parse_sha256sums(c.sums);
    ASSERT_TRUE(entries.has_value());
    auto checked = check_listed_digest(*entries, "VERSION", bytes);
    if (!c.error) {
      EXPECT_TRUE(checked.has_value()) << checked.error().text();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

TEST(ReleaseVersions, Texts) {
  struct Case {
    std::string text;
    std::optional<ReleaseVersion> version;
  };
  // Each part may have a "+" and leading zeros; 18446744073709551615 is the largest unsigned
  // 64-bit value and one more fails. A wrong count of parts, an empty part, a sign alone, a minus,
  // a "v" or any blank fails.
  const Case cases[] = {
      {"1.2.3", ReleaseVersion{1, 2, 3}},
      {"+1.2.3", ReleaseVersion{1, 2, 3}},
      {"01.002.3", ReleaseVersion{1, 2, 3}},
      {"18446744073709551615.0.0", ReleaseVersion{18446744073709551615ULL, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"1.+.3", std::nullopt},
      {"1.2. 3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version(c.text), c.version);
  }
}

TEST(ReleaseVersions, NewerThanTheRunningProgram) {
  // These expectations hold for a running version of 0.1.5: parts compare as numbers, major first,
  // so 0.1.10 is newer and 0.0.99 isn't.
  const std::pair<const char*, bool> cases[] = {
      {"0.1.5", false}, {"0.1.4", false}, {"0.0.99", false}, {"0.1.6", true},
      {"0.1.10", true}, {"0.2.0", true},  {"1.0.0", true},
  };
  for (const auto& [text, newer] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_newer_release(*parse_version(text)), newer);
  }
}

// Only Linux builds check the file name, aarch64 or else x86-64. The API address from KIV_API_URL
// loses its surrounding blanks and trailing slash before "/kiv/latest"; 599 has no standard reason
// phrase, so its text is the code alone.
TEST(ReleaseFiles, NameAndFolder) {
#if defined(__aarch64__) && defined(__linux__)
  EXPECT_EQ(release_file_name(), "kiv-aarch64-unknown-linux-gnu");
#elif defined(__linux__)
  EXPECT_EQ(release_file_name(), "kiv-x86_64-unknown-linux-gnu");
#endif
  AppEnv env;
  env.config_dir = "/nonexistent/kiv-release-test";
  env.env_snapshot["KIV_API_URL"] = " http://127.0.0.1:9/ ";
  EXPECT_EQ(release_folder_url(env), "http://127.0.0.1:9/kiv/latest");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(599), "599");
}

}  // namespace
