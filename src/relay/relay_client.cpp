#include "relay/relay_client.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "config/addresses.h"
#include "http/tls.h"
#include "proto/json.h"
#include "proto/records.h"
#include "proto/utf8.h"
#include "text.h"

namespace {

using Clock = std::chrono::steady_clock;

long millis_ceil(std::chrono::nanoseconds d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<long>::max()));
}

// Sets the TLS options; the first refusal is the TLS library's message.
std::optional<std::string> set_up_tls(CURL* h, X509_STORE* roots) {
  const CURLcode codes[] = {
      set_tls_policy(h),
      // Only the given roots count: no system bundle, no CA directory.
      use_root_store(h, roots),
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L),
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L),
  };
  for (CURLcode code : codes) {
    if (code != CURLE_OK) return std::string(curl_easy_strerror(code));
  }
  return std::nullopt;
}

bool set_up_connection(CURL* h, std::chrono::nanoseconds timeout) {
  const CURLcode codes[] = {
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis_ceil(connect_timeout_for(timeout))),
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
      curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L),
  };
  return std::all_of(std::begin(codes), std::end(codes), [](CURLcode c) { return c == CURLE_OK; });
}

// Relay records are small; an answer past this is not one of them.
constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;

// What the callbacks of one round trip collect.
struct Exchange {
  std::string body;
  bool too_large = false;  // the body passed kMaxAnswerBytes and the transfer was stopped
  long status = 0;
  bool retry_after_seen = false;
  std::optional<std::uint64_t> retry_after;
  bool headers_done = false;
  Clock::time_point headers_at;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 1xx, for instance): start this answer afresh.
    *ex = Exchange{};
    auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      std::from_chars(line.data() + space + 1, line.data() + space + 4, ex->status);
    }
    return size * count;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (ex->status >= 200) {
      ex->headers_done = true;
      ex->headers_at = Clock::now();
    }
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && !ex->retry_after_seen && ascii_lower(line.substr(0, colon)) == "retry-after") {
    ex->retry_after_seen = true;
    ex->retry_after = parse_retry_after(line.substr(colon + 1));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (size * count > kMaxAnswerBytes - ex->body.size()) {
    ex->too_large = true;
    return 0;  // stops the transfer
  }
  ex->body.append(data, size * count);
  return size * count;
}

// What HTTP allows in a header value: tab, visible ASCII, blanks and bytes above 127.
bool is_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

// The outcome of driving one transfer to its end on the calling thread.
struct Transfer {
  CURLcode result = CURLE_OK;
  bool timed_out = false;  // our own whole-request deadline ran out
};

Transfer drive(CURLM* multi, CURL* easy, const Exchange& ex, std::chrono::nanoseconds timeout) {
  Transfer t;
  curl_multi_add_handle(multi, easy);
  const auto start = Clock::now();
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      t.result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) t.result = msg->data.result;
      }
      break;
    }
    // The headers must come within the time-out, and the body within the time-out again.
    auto deadline = (ex.headers_done ? ex.headers_at : start) + timeout;
    auto now = Clock::now();
    if (now >= deadline) {
      t.timed_out = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long>(millis_ceil(deadline - now), 1000)), nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  return t;
}

// The innermost cause of a failed transfer: the system's text where the
// failure was a system call's, else libcurl's detailed message.
std::string root_cause(CURL* easy, CURLcode code, const char* error_buffer) {
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  bool system_call = code == CURLE_COULDNT_CONNECT || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR;
  if (system_call && os_errno != 0) return std::generic_category().message(static_cast<int>(os_errno));
  if (error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(code);
}

bool is_unreachable(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    // The connection broke before any answer came: the request never got through.
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    // Something answered that doesn't speak HTTP (an SSH banner, a garbled
    // status line): a wrong port or a captive portal, not a relay.
    case CURLE_WEIRD_SERVER_REPLY:
      return true;
    default:
      return false;
  }
}

// An answer without a status line (HTTP/0.9, which libcurl refuses) comes as
// an unsupported protocol once connected; before any connection that code
// means a scheme libcurl doesn't speak, which stays another failure.
bool answered_without_http(CURL* easy, CURLcode code) {
  if (code != CURLE_UNSUPPORTED_PROTOCOL) return false;
  char* ip = nullptr;
  return curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && ip[0] != '\0';
}

AppError transport_error(const RelayClient& client, CURL* easy, CURLcode code, const char* error_buffer) {
  std::string cause = root_cause(easy, code, error_buffer);
  if (cause.find("certificate") != std::string::npos || cause.find("UnknownIssuer") != std::string::npos) {
    return AppError::misconfigured("the relay at " + client.base_url + " showed a certificate kiv doesn't trust (" +
                                   cause + "), so kiv sent nothing. Check the relay address, and your network");
  }
  if (is_unreachable(code) || answered_without_http(easy, code)) {
    return AppError::relay_unreachable(client.base_url + " (" + cause + ")");
  }
  std::string whole = curl_easy_strerror(code);
  if (error_buffer[0] != '\0') whole += ": " + std::string(error_buffer);
  return AppError::failed("request to the relay failed: " + whole);
}

// The URL as libcurl will send it: it removes dot segments and drops an empty
// query, so the signature must be made over this form, not the text as given.
// None when libcurl refuses the text; sending it then fails with libcurl's error.
std::optional<std::string> url_as_sent(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* sent = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &sent, 0) != CURLUE_OK) return std::nullopt;
  std::string out(sent);
  curl_free(sent);
  return out;
}

// Per-request options; everything set here is set again by the next request.
bool prepare_request(CURL* h, HttpMethod method, const std::string& url, std::string_view body,
                     const CurlHeaders& headers, Exchange& ex, char* error_buffer) {
  const CURLcode codes[] = {
      curl_easy_setopt(h, CURLOPT_URL, url.c_str()),
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L),
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method == HttpMethod::Get ? nullptr : http_method_name(method).data()),
      body.empty() ? CURLE_OK : curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())),
      body.empty() ? CURLE_OK : curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()),
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()),
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header),
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex),
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body),
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex),
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer),
  };
  return std::all_of(std::begin(codes), std::end(codes), [](CURLcode c) { return c == CURLE_OK; });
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

HttpTransport::HttpTransport(CurlEasy easy, std::chrono::nanoseconds timeout)
    : easy_(std::move(easy)), multi_(curl_multi_init()), timeout_(timeout) {}

std::chrono::nanoseconds connect_timeout_for(std::chrono::nanoseconds timeout) {
  return std::min<std::chrono::nanoseconds>(timeout, std::chrono::seconds(10));
}

Result<RelayClient> relay_client_new(std::string_view base_url, std::chrono::nanoseconds timeout,
                                     const std::optional<std::filesystem::path>& test_ca) {
  CurlEasy easy = new_curl_easy();
  if (!easy) return AppError::misconfigured("couldn't set up the connection to the relay: out of memory");
  CURL* h = easy.get();
  HttpTransport transport(std::move(easy), timeout);
  if (!transport.multi() || !set_up_connection(h, timeout)) {
    return AppError::misconfigured("couldn't set up the connection to the relay: libcurl refused the settings");
  }
  with_user_agent(h);
  X509_STORE* roots = KIV_TRY(shared_root_store(test_ca));
  if (auto tls_error = set_up_tls(h, roots)) return AppError::misconfigured("couldn't set up TLS: " + *tls_error);
  return RelayClient{trim_base_url(base_url), std::move(transport)};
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
  auto url = boost::urls::parse_uri(url_text);
  if (!url) {
    return AppError::failed("the relay URL " + client.base_url + " is invalid: " + url.error().message());
  }
  // Sign and send one and the same URL: the one libcurl puts on the wire.
  std::string sent_text = url_as_sent(url_text).value_or(url_text);
  if (auto sent = boost::urls::parse_uri(sent_text)) url = sent;
  CurlHeaders headers;
  headers.add("Expect:");
  if (signer) {
    std::optional<std::string_view> query;
    if (url->has_query()) query = std::string_view(url->encoded_query());
    std::string path_text(url->encoded_path());
    std::string authorization = device_authorization(http_method_name(method), path_text, query, as_bytes_view(body),
                                                     signer->device_key.signing_key(), signer->device_id);
    // A control character (from the device id) would break the header apart.
    if (!is_header_value(authorization)) {
      return AppError::failed("request to the relay failed: invalid HTTP header value for authorization");
    }
    headers.add("authorization: " + authorization);
  }
  if (!body.empty()) headers.add("content-type: application/json");

  CURL* easy = client.transport.easy();
  Exchange ex;
  char error_buffer[CURL_ERROR_SIZE] = {};
  if (!prepare_request(easy, method, std::string(url->buffer()), body, headers, ex, error_buffer)) {
    return AppError::failed("request to the relay failed: libcurl refused the request settings");
  }
  Transfer t = drive(client.transport.multi(), easy, ex, client.transport.timeout());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  if (ex.too_large) {
    return AppError::failed("the relay sent an unexpected response to " + std::string(path) + ": more than " +
                            std::to_string(kMaxAnswerBytes) + " bytes");
  }
  if (ex.headers_done && (t.timed_out || t.result != CURLE_OK)) {
    // The answer came but its body could not be read in full.
    return AppError::relay_unreachable(client.base_url);
  }
  if (t.timed_out) return AppError::relay_unreachable(client.base_url + " (operation timed out)");
  if (t.result != CURLE_OK) return transport_error(client, easy, t.result, error_buffer);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return RelayResponse{ex.retry_after, std::move(ex.body), static_cast<std::uint16_t>(status)};
}

namespace {

bool is_replay_refusal(const RelayResponse& response) {
  if (response.status != 401) return false;
  auto error = proto::json::read_json<ApiError>(response.body);
  return error && error->error.type == "replayed_request";
}

}  // namespace

Result<RelayResponse> relay_send(RelayClient& client, HttpMethod method, std::string_view path, std::string_view body,
                                 const std::optional<RequestSigner>& signer) {
  RelayResponse first = KIV_TRY(relay_execute(client, method, path, body, signer));
  if (!signer || !is_replay_refusal(first)) return first;
  // Sent again once, with a new timestamp and signature; whatever comes back counts.
  std::this_thread::sleep_for(std::chrono::seconds(1) + std::chrono::nanoseconds(100'000'000));
  return relay_execute(client, method, path, body, signer);
}
