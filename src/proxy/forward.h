// Forwarding of the proxy's `/v1/` requests to the model API. The request body
// is read whole (32 MiB at most) into one buffer that both attempts share; the
// request goes out with the current credential as bearer, once more with a
// freshly fetched credential after a 401 that says "invalid_credential", and
// the answer is streamed back to the harness chunk by chunk as it arrives,
// without a length. Every failure is answered in the proxy's error shape.
//
// While a request waits (for its credential, the answer's head, the next part
// of the body) its harness is watched (proxy/harness_watch.h): a harness that
// goes ends the request and closes the model API transfer.
//
// Thread safety: forward_request runs on the connection's context; the
// credential fetch's job runs on the state's blocking pool; everything it
// shares with other requests (in_flight, credential_cache, credential_fetches,
// harness_watches, stop_signal) is thread-safe.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client.h"
#include "proxy/error_answer.h"
#include "proxy/exchange.h"
#include "proxy/proxy_state.h"
#include "secret.h"

// The request body limit: a body of exactly this size is accepted.
inline constexpr std::size_t kRequestBodyLimit = 33554432;

// One count of a request in flight: adds 1 when made, subtracts 1 when dropped.
class InflightGuard {
 public:
  explicit InflightGuard(std::shared_ptr<std::atomic<std::uint64_t>> counter);
  InflightGuard(InflightGuard&& other) noexcept = default;
  InflightGuard& operator=(InflightGuard&&) = delete;
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;
  ~InflightGuard();

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

// The body of an answer: its data chunks in order, then the end, or an error
// that breaks the answer off.
class AnswerBody {
 public:
  virtual ~AnswerBody() = default;
  // A chunk (never empty, valid until the next call), none at the end, or
  // the text of a read error.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string_view>, std::string>> next_frame() = 0;
  // The data at hand without waiting, and whether it is the whole body; the
  // writer sends it with the header in one piece.
  virtual std::pair<std::string, bool> take_ready() { return {std::string(), false}; }
};

// A body held whole (the proxy's own answers, a 401 read to look inside it).
std::unique_ptr<AnswerBody> fixed_body(std::string data);
// The model API's answer body, chunk by chunk as it arrives, after the bytes
// that came with its head (the whole body when `complete`).
std::unique_ptr<AnswerBody> streamed_body(std::unique_ptr<HttpTransfer> transfer, std::string start = {},
                                          bool complete = false);

// The body of every `/v1/` answer: the real body and the in-flight count,
// released when the answer is done with. The body goes before the guard.
struct CountedBody {
  InflightGuard guard;
  std::unique_ptr<AnswerBody> body;
};

struct ForwardedAnswer {
  std::uint16_t status = 200;
  std::vector<HttpField> headers;
  std::unique_ptr<AnswerBody> body;
};

// Whether a header name (any case) is one of the eleven hop-by-hop names
// dropped in both directions.
bool is_hop_by_hop(std::string_view name);

// The harness's answer from the model API's: hop-by-hop headers dropped,
// repeated names kept, then `x-kiv-proxy: 1` in place of any such header.
ForwardedAnswer forwarded_response(std::uint16_t status, std::vector<HttpField> headers,
                                   std::unique_ptr<AnswerBody> body);

// A proxy error answer as a forwarded answer (its body sent without a length).
ForwardedAnswer error_answer(const ProxyAnswer& answer);

// The `/v1/` branch: reads the body, forwards, and writes the whole answer on
// the exchange's stream. Gives true when the connection may serve another
// request. Never throws. The state outlives the connection (the server holds it).
boost::asio::awaitable<bool> forward_request(ProxyState& state, ProxyExchange exchange);
