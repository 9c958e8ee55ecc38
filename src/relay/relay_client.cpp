#include "relay/relay_client.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <thread>
#include <utility>

#include "config/addresses.h"
#include "http/tls.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "proto/json.h"
#include "proto/records.h"
#include "proto/utf8.h"
#include "secret.h"
#include "text.h"

namespace {

// Relay records are small; an answer past this is not one of them.
constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;

// What HTTP allows in a header value: tab, visible ASCII, blanks and bytes above 127.
bool is_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

// The client's own message for the whole failure: its causes, outermost first.
std::string whole_text(const HttpFailure& failure) {
  std::string text;
  for (const auto& cause : failure.chain) {
    if (!text.empty()) text += ": ";
    text += cause;
  }
  return text;
}

AppError transport_error(const RelayClient& client, const std::string& path, const FetchFailure& failed) {
  if (failed.too_large) {
    return AppError::failed("the relay sent an unexpected response to " + path + ": more than " +
                            std::to_string(kMaxAnswerBytes) + " bytes");
  }
  // The answer came but its body could not be read in full.
  if (failed.status) return AppError::relay_unreachable(client.base_url);
  const HttpFailure& cause = failed.cause;
  const std::string& innermost = cause.innermost();
  if (innermost.find("certificate") != std::string::npos || innermost.find("UnknownIssuer") != std::string::npos) {
    return AppError::misconfigured("the relay at " + client.base_url + " showed a certificate kiv doesn't trust (" +
                                   innermost + "), so kiv sent nothing. Check the relay address, and your network");
  }
  // A request that couldn't be made; everything else (no connection, a
  // time-out, a failed send, an answer that broke off before its head or
  // isn't HTTP) means the relay can't be reached.
  if (cause.stage == HttpFailure::Stage::Request) {
    return AppError::failed("request to the relay failed: " + whole_text(cause));
  }
  // A time-out anywhere (the connect time-out or the whole request's) reads as the client's own.
  if (cause.stage == HttpFailure::Stage::TimedOut) {
    return AppError::relay_unreachable(client.base_url + " (operation timed out)");
  }
  return AppError::relay_unreachable(client.base_url + " (" + innermost + ")");
}

// The URL as it is sent, and so as it is signed: dot segments removed, an
// empty query and any fragment dropped.
boost::urls::url url_as_sent(boost::urls::url_view parsed) {
  boost::urls::url sent(parsed);
  sent.normalize_path();
  if (sent.has_query() && sent.encoded_query().empty()) sent.remove_query();
  sent.remove_fragment();
  return sent;
}

}  // namespace

std::string_view http_method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Delete:
      return "DELETE";
  }
  return "GET";
}

HttpTransport::HttpTransport(HttpFetcher fetcher, std::chrono::nanoseconds timeout)
    : fetcher_(std::move(fetcher)), timeout_(timeout) {}

std::chrono::nanoseconds connect_timeout_for(std::chrono::nanoseconds timeout) {
  return std::min<std::chrono::nanoseconds>(timeout, std::chrono::seconds(10));
}

Result<RelayClient> relay_client_new(std::string_view base_url, std::chrono::nanoseconds timeout,
                                     const std::optional<std::filesystem::path>& test_ca) {
  HttpClientOptions options;
  // The built-in roots (or the test CA), no pins: the relay's certificate is checked the ordinary way.
  options.tls = KIV_TRY(tls_config({}, test_ca));
  options.connect_timeout = std::chrono::ceil<std::chrono::milliseconds>(connect_timeout_for(timeout));
  options.proxies = HttpProxies::from_environment();
  options.follow_redirects = false;
  HttpFetcher fetcher = KIV_TRY(HttpFetcher::make(std::move(options)));
  return RelayClient{trim_base_url(base_url), HttpTransport(std::move(fetcher), timeout)};
}

Result<RelayClient> relay_client(std::string_view base_url, std::chrono::nanoseconds timeout) {
  return relay_client_new(base_url, timeout, std::nullopt);
}

std::optional<std::uint64_t> parse_retry_after(std::string_view raw) {
  if (!is_visible_ascii_or_tab(raw)) return std::nullopt;
  std::string_view text = trim_white_space(raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<RelayResponse> relay_execute(RelayClient& client, HttpMethod method, std::string_view path,
                                    std::string_view body, const std::optional<RequestSigner>& signer) {
  std::string url_text = client.base_url + std::string(path);
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) {
    return AppError::failed("the relay URL " + client.base_url + " is invalid: " + system_error_text(parsed.error()));
  }
  // Sign and send one and the same URL.
  const boost::urls::url url = url_as_sent(*parsed);
  FetchRequest request{.method = std::string(http_method_name(method)),
                       .url = std::string(url.buffer()),
                       .body = std::string(body),
                       .timeout = client.transport.timeout(),
                       // The body gets the time-out again, counted from the head.
                       .body_timeout = client.transport.timeout(),
                       .max_body = kMaxAnswerBytes};
  if (signer) {
    std::optional<std::string_view> query;
    if (url.has_query()) query = std::string_view(url.encoded_query());
    std::string path_text(url.encoded_path());
    std::string authorization = device_authorization(http_method_name(method), path_text, query, as_bytes_view(body),
                                                     signer->device_key.signing_key(), signer->device_id);
    // A control character (from the device id) would break the header apart.
    if (!is_header_value(authorization)) {
      wipe_string(authorization);
      return AppError::failed("request to the relay failed: invalid HTTP header value for authorization");
    }
    request.headers.push_back({"authorization", std::move(authorization)});
  }
  if (!body.empty()) request.headers.push_back({"content-type", "application/json"});

  Fetched got = client.transport.fetcher().fetch(std::move(request));
  if (!got) return transport_error(client, std::string(path), got.error());
  std::optional<std::uint64_t> retry_after;
  if (auto raw = got->header("retry-after")) retry_after = parse_retry_after(*raw);
  return RelayResponse{retry_after, std::move(got->body), got->status};
}

namespace {

// Retries after a replay refusal; with the first send, at most four sends.
constexpr int kReplayRetries = 3;

bool is_replay_refusal(const RelayResponse& response) {
  if (response.status != 401) return false;
  auto error = proto::json::read_json<ApiError>(response.body);
  return error && error->error.type == "replayed_request";
}

}  // namespace

std::chrono::nanoseconds replay_pause() {
  constexpr std::uint64_t kSpreadNs = 1'000'000'000;
  // A failing random source gives 0: the bare 1.1 s. The bias of the
  // remainder is below one part in 10^10.
  return std::chrono::milliseconds(1100) +
         std::chrono::nanoseconds(static_cast<std::int64_t>(os_random64() % kSpreadNs));
}

Result<RelayResponse> relay_send(RelayClient& client, HttpMethod method, std::string_view path, std::string_view body,
                                 const std::optional<RequestSigner>& signer) {
  RelayResponse response = KIV_TRY(relay_execute(client, method, path, body, signer));
  // Each send is signed afresh, so a later one carries a new timestamp and signature.
  for (int retry = 0; signer && retry < kReplayRetries && is_replay_refusal(response); ++retry) {
    std::this_thread::sleep_for(replay_pause());
    response = KIV_TRY(relay_execute(client, method, path, body, signer));
  }
  return response;
}
