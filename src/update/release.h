// Fetching and checking a release: the release folder below the model API's
// address, a size-limited download of each file, the built-in Ed25519 release
// key, the signature over SHA256SUMS, the digests it lists, and the version
// rule. Every failure is UpdateFailed with its own message, except a pinned
// TLS set-up error, which keeps its own kind.
//
// A ReleaseClient is used by one thread at a time; the other functions are
// pure and safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_env.h"
#include "error.h"
#include "http/fetch.h"
#include "kiv_version.h"
#include "proxy/trust.h"

// The running program's version, which a release must exceed.
inline constexpr std::string_view kRunningVersion = KIV_VERSION;

// Size limits of the release files, in bytes.
inline constexpr std::size_t kSmallReleaseFileLimit = 65536;
inline constexpr std::size_t kExecutableLimit = 67108864;

// The executable's file name in the release folder, fixed per build
// ("kiv-x86_64-unknown-linux-gnu" on Linux x86-64).
std::string_view release_file_name();

// model_api_url followed by "/kiv/latest".
std::string release_folder_url(const AppEnv& env);

struct ReleaseClientOptions {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds timeout{300000};  // the whole request
};

// A blocking HTTP client for the release files: pinned TLS (the model API's
// pins) and the environment's proxies for an https address, plain HTTP
// without any proxy otherwise. Redirects are followed within the scheme. The
// downloads of one update share its connections.
struct ReleaseClient {
  HttpFetcher fetcher;
  ReleaseClientOptions options;
};

// The client for this run's model API address and this build's trust.
Result<ReleaseClient> release_client(const AppEnv& env);
// The same for a given address and trust (what release_client uses).
Result<ReleaseClient> release_client_for(std::string_view api_url, const ModelApiTrust& trust,
                                         const ReleaseClientOptions& options = {});

// GET url; the body when the status is 2xx and it holds at most `limit` bytes.
Result<std::string> download_release_file(ReleaseClient& client, const std::string& url, std::size_t limit);

using ReleaseKey = std::array<std::uint8_t, 32>;

// This build's release key (its PEM text, three lines).
std::string_view release_key_pem();
// The 32-byte Ed25519 key of the built-in PEM text.
Result<ReleaseKey> release_public_key();
// The same for a given PEM text.
Result<ReleaseKey> release_public_key_from_pem(std::string_view pem);

// The 64-byte raw Ed25519 signature of the whole digest list, as downloaded.
Result<void> verify_release_signature(const ReleaseKey& key, std::string_view sums, std::string_view signature);

struct SumsEntry {
  std::string digest;  // 64 lower-case hex digits
  std::string name;
  bool operator==(const SumsEntry&) const = default;
};

// Every entry of SHA256SUMS in file order; the first malformed line fails the whole list.
Result<std::vector<SumsEntry>> parse_sha256sums(std::string_view bytes);
// One line that is not blank (no line feed in it).
Result<SumsEntry> parse_sha256sums_line(std::string_view line);

// The first entry named `name` must carry the SHA-256 of `bytes`.
Result<void> check_listed_digest(const std::vector<SumsEntry>& entries, std::string_view name, std::string_view bytes);

struct ReleaseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const ReleaseVersion&) const = default;
};

// Three dot-separated unsigned 64-bit decimals, each with an optional "+".
std::optional<ReleaseVersion> parse_version(std::string_view text);
// Whether the release is newer than the running program.
bool is_newer_release(const ReleaseVersion& release);

// "404 Not Found": the code and its standard reason phrase (the code alone when it has none).
std::string status_text(long status);
