// What a request handler gets to answer one request on a proxy connection:
// the connection's stream, the bytes already read past the request header,
// and the parser that holds the header. The body has not been read yet.
//
// The stream's executor is the connection's strand: every operation on it
// must start from code running on that strand (a coroutine spawned on the
// stream's executor, or one that awaits only operations bound to it). One
// writer at a time: the handler owns the stream until it returns.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

using ProxyStream = boost::beast::tcp_stream;
// The header parser. It has no body limit of its own (boost::none) and has
// read no body bytes, so a handler may move it into a parser of another body
// type (http::request_parser<Body>{std::move(parser)}) and read the body.
using RequestHeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

struct ProxyExchange {
  ProxyStream& stream;
  boost::beast::flat_buffer& buffer;
  RequestHeadParser& parser;
};
