// What a request handler gets to answer one request on a proxy connection:
// the connection's stream, the bytes already read past the request header,
// and the parser that holds the header. The body has not been read yet.
// The header's target is the one the gate dispatched by: origin form (path
// and query, an absolute-form target already cut down to it) without dot
// segments. The forwarding sends it on exactly as it is, normalising nothing.
//
// The stream's executor is the connection's io context: every operation on it
// must start from code running on that context (a coroutine spawned on the
// stream's executor, or one that awaits only operations bound to it). One
// writer at a time: the handler owns the stream until it returns.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <memory_resource>

#include "http/short_read_socket.h"

class HarnessWatch;

using ProxyStream = boost::beast::tcp_stream;
// The header's fields are allocated from the connection's arena, which is
// reset for each request: a request's header costs no allocation of its own.
using RequestAllocator = std::pmr::polymorphic_allocator<char>;
using RequestFields = boost::beast::http::basic_fields<RequestAllocator>;
using RequestHeader = boost::beast::http::request_header<RequestFields>;
// The header parser. It has no body limit of its own (boost::none) and has
// read no body bytes, so a handler may move it into a parser of another body
// type (http::request_parser<Body, RequestAllocator>{std::move(parser)}) and
// read the body; that parser must be gone before the handler returns.
using RequestHeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body, RequestAllocator>;

// Every read of the connection goes through `reads` (a read of the stream
// itself could wait for an edge that the last short read already used up);
// the writes go to the stream.
// `watch` is the connection's harness watch (proxy/harness_watch.h).
struct ProxyExchange {
  ProxyStream& stream;
  http_client::ShortReadSocket& reads;
  boost::beast::flat_buffer& buffer;
  RequestHeadParser& parser;
  HarnessWatch& watch;
};

// Cancels a read on the stream once it has waited `limit` without a byte.
// Unlike the stream's own time-out it leaves the socket open, so an answer can
// still be written. Call progress() after every read that brought bytes;
// expired() tells whether it fired. Used on the connection's executor only.
class ReadStallTimer {
 public:
  ReadStallTimer(ProxyStream& stream, std::chrono::steady_clock::duration limit);
  ~ReadStallTimer();
  ReadStallTimer(const ReadStallTimer&) = delete;
  ReadStallTimer& operator=(const ReadStallTimer&) = delete;

  void progress();
  bool expired() const;

 private:
  struct State;
  static void wait_for_stall(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Ends the sending side, then reads and drops what the client still sends,
// for a few seconds and at most `byte_limit` bytes: closing with unread input
// would reset the connection and destroy the answer before the client has
// read it. The connection is done with afterwards.
boost::asio::awaitable<void> linger_close(ProxyStream& stream, http_client::ShortReadSocket& reads,
                                          std::size_t byte_limit);
