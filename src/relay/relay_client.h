// The relay's blocking HTTPS client and its one round trip, on the program's
// HTTP client run blocking (http/fetch.h): the built-in roots for https, the
// environment's proxies, no redirects followed, and the connection kept
// between the round trips of one client. A RelayClient is made for one
// command or one credential fetch and used by one thread at a time; separate
// clients may run on separate threads at once. Transport failures become
// AppErrors by one fixed rule (RelayUnreachable for no connection, time-outs,
// send failures and answers that aren't HTTP; Misconfigured for an untrusted
// certificate; Failed otherwise). Any HTTP status is an answer, not an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "http/fetch.h"
#include "keystore/device_key.h"

enum class HttpMethod : std::uint8_t { Get, Post, Delete };
std::string_view http_method_name(HttpMethod method);

// The signing identity of one request: the device key and the relay's id of
// this device. Both are borrowed for the call.
struct RequestSigner {
  const DeviceKey& device_key;
  std::string_view device_id;
};

// One answer that reached the relay, whatever its status.
struct RelayResponse {
  std::optional<std::uint64_t> retry_after;  // seconds, when the header was readable
  std::string body;
  std::uint16_t status = 0;
};

// The blocking HTTP client of one relay client, plus the whole-request
// time-out that relay_execute enforces per phase. Move only.
class HttpTransport {
 public:
  HttpTransport(HttpFetcher fetcher, std::chrono::nanoseconds timeout);

  HttpFetcher& fetcher() { return fetcher_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  HttpFetcher fetcher_;
  std::chrono::nanoseconds timeout_{};
};

struct RelayClient {
  std::string base_url;  // trimmed, no trailing "/"; request URLs are base_url + path
  HttpTransport transport;
};

// The connect time-out for a whole-request time-out: the smaller of it and 10 s.
std::chrono::nanoseconds connect_timeout_for(std::chrono::nanoseconds timeout);

Result<RelayClient> relay_client_new(std::string_view base_url, std::chrono::nanoseconds timeout,
                                     const std::optional<std::filesystem::path>& test_ca);
// relay_client_new with the public roots only.
Result<RelayClient> relay_client(std::string_view base_url, std::chrono::nanoseconds timeout);

// A retry-after header value: visible ASCII or tab only, trimmed, an unsigned
// 64-bit decimal with an optional "+"; anything else gives none.
std::optional<std::uint64_t> parse_retry_after(std::string_view raw);

// Exactly one round trip. A non-empty body goes with "content-type:
// application/json"; with a signer the request carries a fresh KIV-Device
// authorization. Waits at most the time-out for the headers, and the time-out
// again for the body.
Result<RelayResponse> relay_execute(RelayClient& client, HttpMethod method, std::string_view path,
                                    std::string_view body, const std::optional<RequestSigner>& signer);

// The wait before a replay-refused request goes again: 1.1 s plus a uniformly
// random part below 1 s, drawn afresh from the OS random source each time, so
// processes whose identical requests met in one second (same timestamp, so
// same signature) spread out instead of meeting again.
std::chrono::nanoseconds replay_pause();

// relay_execute, sent again after a replay_pause when a signed request was
// refused as a replay (401 with error type "replayed_request"), up to three
// times; the last answer is returned whatever it is. An unsigned request is
// sent once.
Result<RelayResponse> relay_send(RelayClient& client, HttpMethod method, std::string_view path, std::string_view body,
                                 const std::optional<RequestSigner>& signer);
