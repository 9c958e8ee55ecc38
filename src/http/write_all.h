// Writing a whole buffer sequence to a socket with as little event-loop work
// as possible: first in place (the socket is non-blocking), then, only for
// what the socket didn't take at once, through the event loop. An answer that
// fits the socket's buffer completes without a trip through the loop.
//
// On a hot path, write in place first and await the rest only when some is
// left, so that the common case runs no coroutine at all:
//
//     std::size_t written = write_in_place(socket, buffers, error);
//     if (!error && written < boost::asio::buffer_size(buffers)) error = co_await write_rest(socket, buffers, written);
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

// What the socket takes at once, or the error; a full socket buffer is no error.
template <class Buffers>
std::size_t write_in_place(boost::asio::ip::tcp::socket& socket, const Buffers& buffers,
                           boost::system::error_code& error) {
  error = {};
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  if (error) return 0;
  const std::size_t written = socket.write_some(buffers, error);
  if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
    error = {};
    return 0;
  }
  return error ? 0 : written;
}

// The rest of the buffers after the first `written` bytes, through the event loop.
template <class Buffers>
boost::asio::awaitable<boost::system::error_code> write_rest(boost::asio::ip::tcp::socket& socket,
                                                             const Buffers& buffers, std::size_t written) {
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(written);
  auto [error, n] =
      co_await boost::asio::async_write(socket, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)n;
  co_return error;
}

template <class Buffers>
boost::asio::awaitable<boost::system::error_code> write_all(boost::asio::ip::tcp::socket& socket,
                                                            const Buffers& buffers) {
  boost::system::error_code error;
  const std::size_t written = write_in_place(socket, buffers, error);
  if (error || written == boost::asio::buffer_size(buffers)) co_return error;
  co_return co_await write_rest(socket, buffers, written);
}
