// Writing a whole buffer sequence to a socket with as little event-loop work
// as possible: first in place (the socket is non-blocking), then, only for
// what the socket didn't take at once, through the event loop. An answer that
// fits the socket's buffer completes without a trip through the loop.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

template <class Buffers>
boost::asio::awaitable<boost::system::error_code> write_all(boost::asio::ip::tcp::socket& socket,
                                                            const Buffers& buffers) {
  boost::system::error_code error;
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  const std::size_t total = boost::asio::buffer_size(buffers);
  const std::size_t written = error ? 0 : socket.write_some(buffers, error);
  if (!error && written == total) co_return error;
  if (error && error != boost::asio::error::would_block) co_return error;
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(error ? 0 : written);
  auto [write_error, n] =
      co_await boost::asio::async_write(socket, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)n;
  co_return write_error;
}
