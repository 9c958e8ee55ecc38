// Reading a message's header into a Beast parser: what is at hand in the
// buffer first, then one read of the stream at a time, each parsed as it
// comes. It reads and ends exactly as http::async_read_header does (the same
// read sizes, the same errors: end_of_stream for a close before any byte,
// partial_message for one inside the header, buffer_overflow past the
// buffer's limit), but awaits each read_some itself instead of going through
// Beast's two layers of composed operations, which cost a proxied request
// more than the parse of its header.
//
// Usable on any stream with async_read_some (ShortReadSocket, an ssl::stream)
// from a coroutine on the stream's executor.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <stdexcept>

namespace http_client {

template <class Stream, bool isRequest>
boost::asio::awaitable<boost::system::error_code> read_header(Stream& stream, boost::beast::flat_buffer& buffer,
                                                              boost::beast::http::basic_parser<isRequest>& parser) {
  namespace http = boost::beast::http;
  boost::system::error_code error;
  while (!parser.is_header_done()) {
    if (buffer.size() > 0) {
      const std::size_t used = parser.put(buffer.data(), error);
      buffer.consume(used);
      if (error != http::error::need_more) {
        if (error) co_return error;
        if (used > 0) continue;
      }
      error = {};
    }
    const std::size_t size = boost::beast::read_size(buffer, 64 * 1024);
    if (size == 0) co_return http::error::buffer_overflow;
    boost::beast::flat_buffer::mutable_buffers_type space;
    try {
      space = buffer.prepare(size);
    } catch (const std::length_error&) {
      co_return http::error::buffer_overflow;
    }
    auto [read_error, n] =
        co_await stream.async_read_some(space, boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer.commit(n);
    if (read_error == boost::asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(error);  // inside a header: partial_message
      co_return error;
    }
    if (read_error) co_return read_error;
  }
  co_return error;
}

}  // namespace http_client
