/*
 * Fetches and checks kiv release files. An https API gets pinned TLS and proxies from the
 * environment, while plain HTTP connects directly. Downloads are capped in size, and each failure
 * becomes an update_failed error naming the URL. The raw Ed25519 key is taken from a PEM and
 * checks an OpenSSL signature over the SHA256SUMS text. A downloaded file is then accepted only
 * when its SHA-256 matches its listed entry. Versions parse as exactly three numeric parts and are
 * compared with the running version.
 */
#include "update/release.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>

#include "config/addresses.h"
#include "http/status_phrase.h"
#include "platform/files.h"
#include "proto/base64url.h"
#include "proto/digest.h"
#include "proto/utf8.h"
#include "text.h"

#ifndef KIV_RELEASE_FILE_NAME
#error "KIV_RELEASE_FILE_NAME must be defined by the build"
#endif

// It has external linkage, so the PEM text is linked in from another translation unit.
// release_key_pem hands it out.
extern const std::string_view kiv_release_key_pem;

namespace {

// The DER SubjectPublicKeyInfo of an Ed25519 key, up to the key itself.
constexpr std::array<std::uint8_t, 12> kEd25519SpkiHeader = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                             0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// Any 2xx status counts as success.
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The text between the PEM's header and footer lines, joined and trimmed.
std::string pem_body(std::string_view pem) {
  std::string body;
  while (!pem.empty()) {
    const std::size_t end = pem.find('\n');
    std::string_view line = pem.substr(0, end);
    pem = end == std::string_view::npos ? std::string_view() : pem.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("-----")) body += line;
  }
  return std::string(trim_white_space(body));
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Accepts an optional leading '+' and then digits only, so "+7" gives 7, while "", "-1" and "1a"
// give none.
std::optional<std::uint64_t> parse_version_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars still fails on values above the uint64 maximum, such as 18446744073709551616.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

// The build must define this macro; the #error above stops compilation otherwise.
std::string_view release_file_name() { return KIV_RELEASE_FILE_NAME; }

std::string release_folder_url(const AppEnv& env) { return model_api_url(env) + "/kiv/latest"; }

// KIV_TRY returns early if the pinned TLS configuration can't be built.
Result<ReleaseClient> release_client_for(std::string_view api_url, const ModelApiTrust& trust,
                                         const ReleaseClientOptions& options) {
  HttpClientOptions http;
  http.connect_timeout = options.connect_timeout;
  if (api_url.starts_with("https://")) {
    http.tls = KIV_TRY(pinned_tls_config(trust.pins, trust.test_ca));
    http.proxies = HttpProxies::from_environment();
  }
  // Plain HTTP goes straight to the address: no proxy from the environment,
  // and no TLS settings, so an https redirect or URL is refused.
  Result<HttpFetcher> fetcher = HttpFetcher::make(std::move(http));
  if (!fetcher) return AppError::update_failed("couldn't set up the connection: " + fetcher.error().message);
  return ReleaseClient{std::move(*fetcher), options};
}

Result<ReleaseClient> release_client(const AppEnv& env) {
  return release_client_for(model_api_url(env), release_trust());
}

Result<std::string> download_release_file(ReleaseClient& client, const std::string& url, std::size_t limit) {
  // max_body caps the download at limit bytes, and the body is returned only for a 2xx answer.
  Fetched got = client.fetcher.fetch({.url = url, .timeout = client.options.timeout, .max_body = limit});
  if (got) {
    if (!is_success(got->status)) return AppError::update_failed(url + " answered " + status_text(got->status));
    return std::move(got->body);
  }
  const FetchFailure& failure = got.error();
  // Without a head nothing answered; after one, the body is what failed.
  if (!failure.status) return AppError::update_failed("couldn't reach " + url + ": " + failure.cause.innermost());
  if (!is_success(*failure.status)) return AppError::update_failed(url + " answered " + status_text(*failure.status));
  if (failure.too_large) return AppError::update_failed(url + " is larger than any kiv release file");
  return AppError::update_failed("couldn't download " + url + ": " + failure.cause.innermost());
}

std::string_view release_key_pem() { return kiv_release_key_pem; }

Result<ReleaseKey> release_public_key() { return release_public_key_from_pem(release_key_pem()); }

Result<ReleaseKey> release_public_key_from_pem(std::string_view pem) {
  const std::optional<Bytes> der = base64_decode(pem_body(pem));
  if (!der) return AppError::update_failed("the release key isn't valid base64");
  // The DER must be exactly the 12-byte header plus a 32-byte key, 44 bytes in all, and start with
  // that header.
  if (der->size() != kEd25519SpkiHeader.size() + 32 ||
      !std::equal(kEd25519SpkiHeader.begin(), kEd25519SpkiHeader.end(), der->begin())) {
    return AppError::update_failed("the release key isn't an Ed25519 public key");
  }
  ReleaseKey key{};
  // The raw key is the last 32 bytes.
  std::copy(der->end() - 32, der->end(), key.begin());
  return key;
}

Result<void> verify_release_signature(const ReleaseKey& key, std::string_view sums, std::string_view signature) {
  const AppError refused =
      AppError::update_failed("the release isn't signed with kiv's release key, so kiv didn't install it");
  // Ed25519 signatures are always 64 bytes, so any other length is refused before OpenSSL is
  // called.
  if (signature.size() != 64) return refused;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return refused;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 signs the message itself, so no digest is named. The check is the one-shot
  // EVP_DigestVerify over all of sums.
  bool good = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(sums.data()), sums.size()) == 1;
  // Both objects are freed before the result is used, and every failure gives the same refusal
  // message.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (!good) return refused;
  return {};
}

Result<SumsEntry> parse_sha256sums_line(std::string_view line) {
  const AppError malformed = AppError::update_failed("SHA256SUMS has a malformed line");
  // The digest ends at the first space, and the name may follow after further spaces or a '*'
  // marker.
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return malformed;
  const std::string_view digest = line.substr(0, blank);
  // The digest must be exactly 64 hex digits of either case.
  if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), is_hex_digit)) return malformed;
  std::string_view name = line.substr(blank + 1);
  while (!name.empty() && (name.front() == ' ' || name.front() == '*')) name.remove_prefix(1);
  // The digest is lowercased to match hex_lower in check_listed_digest. A line with nothing after
  // the blanks yields an empty name.
  return SumsEntry{ascii_lower(digest), std::string(name)};
}

Result<std::vector<SumsEntry>> parse_sha256sums(std::string_view bytes) {
  // The whole input must be valid UTF-8 before any line is read.
  if (!is_valid_utf8(bytes)) return AppError::update_failed("SHA256SUMS isn't text");
  std::vector<SumsEntry> entries;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Blank or white-space-only lines are skipped; the first malformed line fails the whole list.
    if (trim_white_space(line).empty()) continue;
    entries.push_back(KIV_TRY(parse_sha256sums_line(line)));
  }
  return entries;
}

Result<void> check_listed_digest(const std::vector<SumsEntry>& entries, std::string_view name, std::string_view bytes) {
  // The first entry whose name matches exactly is used, and any later duplicates are ignored.
  const auto entry = std::find_if(entries.begin(), entries.end(), [&](const SumsEntry& e) { return e.name == name; });
  if (entry == entries.end()) return AppError::update_failed("the signed release doesn't list " + std::string(name));
  if (hex_lower(sha256(bytes)) != entry->digest) {
    return AppError::update_failed(std::string(name) + " doesn't match the signed release, so kiv didn't install it");
  }
  return {};
}

std::optional<ReleaseVersion> parse_version(std::string_view text) {
  std::array<std::uint64_t, 3> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    const auto part = parse_version_part(text.substr(0, dot));
    if (!part) return std::nullopt;
    parts[i] = *part;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return ReleaseVersion{parts[0], parts[1], parts[2]};
}

bool is_newer_release(const ReleaseVersion& release) {
  const std::optional<ReleaseVersion> running = parse_version(kRunningVersion);
  // If the running version itself can't be parsed, no release counts as newer.
  return running && release > *running;
}

std::string status_text(long status) {
  std::string_view phrase = http_reason_phrase(status);
  // A status with no known phrase is given as its digits alone.
  if (phrase.empty()) return std::to_string(status);
  return std::to_string(status) + " " + std::string(phrase);
}
