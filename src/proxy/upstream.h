// The proxy's upstream HTTP client: one libcurl multi handle driven by Asio.
// curl's sockets are watched with Asio descriptors and its timer is an Asio
// steady_timer, so every transfer runs on the io_context, never on a thread
// of its own. An answer's head is handed over as soon as its headers are in;
// its body then comes chunk by chunk as it arrives. When the reader falls
// behind, the transfer is paused (CURL_WRITEFUNC_PAUSE) and resumed when the
// reader asks for the next chunk, so a slow harness slows the model API down
// instead of filling memory.
//
// Each transfer runs on the strand it is started for (a proxy connection's
// own), on a lane: a multi handle with its cached connections, taken from a
// pool while the transfer runs and put back after. So a request never hops
// between its connection's strand and another one.
//
// Thread safety: an UpstreamClient may be used from any thread. All curl work
// of a transfer runs on its strand. An UpstreamTransfer belongs to one reader:
// at most one async_head or async_read may be outstanding at a time.
// Dropping a transfer ends it at once and frees its connection.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proxy/trust.h"

struct UpstreamHeader {
  std::string name;
  std::string value;
  bool operator==(const UpstreamHeader&) const = default;
};

struct UpstreamRequest {
  std::string method;
  std::string url;
  // Sent as given, in order, repeated names included. Their buffers are wiped
  // when the transfer ends (the authorization header holds a credential).
  std::vector<UpstreamHeader> headers;
  // Shared, never copied: a second attempt sends the same buffer. May be null.
  std::shared_ptr<const std::string> body;
};

// Why a transfer failed. `chain` holds the texts of the failure's causes,
// outermost first; the last one is the most specific. A key-pin mismatch adds
// kPinMismatchMessage as the innermost cause.
struct UpstreamFailure {
  enum class Stage : std::uint8_t { Connect, TimedOut, Send, Other };
  Stage stage = Stage::Other;
  CURLcode code = CURLE_OK;
  std::vector<std::string> chain;
  // The text of the innermost cause.
  const std::string& innermost() const;
};

// The final answer's status line and header fields, in the order received,
// with the body bytes that came in with them (a small answer often arrives
// whole in one read); when body_complete is set they are the whole body.
struct UpstreamHead {
  std::uint16_t status = 0;
  std::vector<UpstreamHeader> headers;
  std::string body_start;
  bool body_complete = false;
};

// One chunk of the answer body; `end` is set (with no data) once the body is complete.
struct UpstreamChunk {
  std::string data;
  bool end = false;
};

using HeadResult = std::expected<UpstreamHead, UpstreamFailure>;
using ChunkResult = std::expected<UpstreamChunk, UpstreamFailure>;

class UpstreamClientImpl;
struct UpstreamTransferState;

class UpstreamTransfer {
 public:
  using HeadSignature = void(HeadResult);
  using ReadSignature = void(ChunkResult);

  explicit UpstreamTransfer(std::shared_ptr<UpstreamTransferState> state);
  UpstreamTransfer(const UpstreamTransfer&) = delete;
  UpstreamTransfer& operator=(const UpstreamTransfer&) = delete;
  ~UpstreamTransfer();

  // Completes once the final answer's headers are in, or with the failure.
  template <class Token>
  auto async_head(Token&& token) {
    return boost::asio::async_initiate<Token, HeadSignature>([this](auto handler) { start_head(std::move(handler)); },
                                                             token);
  }
  // Completes with the next body chunk as soon as there is one, with the end
  // of the body, or with the failure that broke the answer off.
  template <class Token>
  auto async_read(Token&& token) {
    return boost::asio::async_initiate<Token, ReadSignature>([this](auto handler) { start_read(std::move(handler)); },
                                                             token);
  }

 private:
  void start_head(boost::asio::any_completion_handler<HeadSignature> handler);
  void start_read(boost::asio::any_completion_handler<ReadSignature> handler);
  std::shared_ptr<UpstreamTransferState> state_;
};

struct UpstreamOptions {
  // Applied to every easy handle after the client's own settings (TLS, pins,
  // time-outs, user agent, proxies): the model-API client's configuration.
  std::function<void(CURL*)> configure;
  // How much answer data is held for a reader that has not asked yet before
  // the transfer is paused.
  std::size_t max_buffered = 64 * 1024;
};

class UpstreamClient {
 public:
  UpstreamClient(boost::asio::any_io_executor executor, UpstreamOptions options = {});
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;
  ~UpstreamClient();

  // Starts sending the request at once; the transfer reports its progress.
  // Its curl work and its completions run on `strand`, which must be a strand
  // (or an executor that runs one handler at a time); without one the
  // transfer gets a strand of its own.
  std::unique_ptr<UpstreamTransfer> start(UpstreamRequest request);
  std::unique_ptr<UpstreamTransfer> start(UpstreamRequest request, boost::asio::any_io_executor strand);
  // Transfers now running (for tests: a dropped transfer is gone soon after).
  std::size_t active_transfers() const;

 private:
  std::shared_ptr<UpstreamClientImpl> impl_;
};
