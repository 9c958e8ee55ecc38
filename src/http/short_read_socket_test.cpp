// ShortReadSocket's reads over a loopback connection. After the short read
// of a message's start the next read still sees what comes later (its edge
// isn't lost) and a close that came with those bytes (no edge follows it); a
// full buffer leaves the rest to the next read at once; a waiting read can be
// cancelled. Each case lets the reactor take in the pending readiness first,
// as a busy connection's reactor does, since that is when an edge can be
// lost.
#include "http/short_read_socket.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

namespace asio = boost::asio;
using asio::ip::tcp;
using http_client::ShortReadSocket;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Read {
  boost::system::error_code error;
  std::string bytes;
};

// A connected pair on loopback: `ours` is read through ShortReadSocket, the
// peer writes to it.
struct Pair {
  asio::io_context context;
  tcp::socket ours{context};
  tcp::socket peer{context};
  Pair() {
    tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(ours);
  }
  void send(std::string_view text) { asio::write(peer, asio::buffer(text.data(), text.size())); }
  // Lets the reactor take in the readiness that is pending while no read
  // waits, as a busy connection's reactor does before its next read.
  void settle() {
    asio::steady_timer timer(context, std::chrono::milliseconds(20));
    timer.async_wait([](boost::system::error_code) {});
    context.restart();
    context.run();
  }
  // Runs the coroutine to its end; a read that never ends fails the test
  // after 5 s instead of hanging it.
  template <class T>
  std::optional<T> run(asio::awaitable<T> work) {
    std::optional<T> result;
    asio::co_spawn(context, std::move(work), [&](std::exception_ptr, T value) { result = std::move(value); });
    context.restart();
    context.run_for(std::chrono::seconds(5));
    return result;
  }
};

enum class Start : bool { Message, Middle };

asio::awaitable<Read> read_into(ShortReadSocket& reads, std::size_t size, Start start = Start::Middle) {
  if (start == Start::Message) reads.expect_message_start();
  std::string space(size, '\0');
  auto [error, n] = co_await reads.async_read_some(asio::buffer(space), kAwait);
  space.resize(n);
  co_return Read{error, space};
}

// Sends `text` to the peer's socket after `delay`, from the context.
asio::awaitable<void> send_later(tcp::socket& peer, std::chrono::milliseconds delay, std::string text) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  (void)co_await timer.async_wait(kAwait);
  (void)co_await asio::async_write(peer, asio::buffer(text), kAwait);
}

TEST(ShortReadSocket, BytesThatComeAfterAShortReadAreRead) {
  for (const Start next : {Start::Message, Start::Middle}) {
    SCOPED_TRACE(next == Start::Message ? "the next read starts a message" : "the next read is inside one");
    Pair pair;
    ShortReadSocket reads(pair.ours);
    pair.send("ab");
    pair.settle();
    auto first = pair.run(read_into(reads, 16, Start::Message));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes, "ab");

    // The socket is empty now; these come while the next read waits.
    auto later = [&]() -> asio::awaitable<Read> {
      asio::co_spawn(pair.context, send_later(pair.peer, std::chrono::milliseconds(50), "cd"), asio::detached);
      co_return co_await read_into(reads, 16, next);
    };
    auto second = pair.run(later());
    ASSERT_TRUE(second) << "the read after a short one never saw the bytes that came later";
    EXPECT_FALSE(second->error);
    EXPECT_EQ(second->bytes, "cd");

    // And bytes that came between two reads, while none waited.
    pair.send("ef");
    pair.settle();
    auto third = pair.run(read_into(reads, 16, next));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->bytes, "ef");
  }
}

TEST(ShortReadSocket, AFullBufferLeavesTheRestToTheNextRead) {
  Pair pair;
  ShortReadSocket reads(pair.ours);
  pair.send("abcdefgh");
  pair.settle();
  auto first = pair.run(read_into(reads, 4, Start::Message));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, "abcd");
  auto second = pair.run(read_into(reads, 4));
  ASSERT_TRUE(second) << "a read that filled its buffer was taken for one that emptied the socket";
  EXPECT_EQ(second->bytes, "efgh");
}

// A server that sends the start of its answer and closes at once: the close
// comes with the bytes, and no edge follows it.
TEST(ShortReadSocket, ACloseThatCameWithTheBytesIsSeenInsideAMessage) {
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "the close comes while the read waits" : "the close came with the bytes");
    Pair pair;
    ShortReadSocket reads(pair.ours);
    pair.send("ab");
    if (!later) pair.peer.shutdown(tcp::socket::shutdown_send);
    pair.settle();
    auto first = pair.run(read_into(reads, 16, Start::Message));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes, "ab");
    if (later) {
      asio::steady_timer timer(pair.context, std::chrono::milliseconds(50));
      timer.async_wait([&](boost::system::error_code) { pair.peer.shutdown(tcp::socket::shutdown_send); });
    }
    auto end = pair.run(read_into(reads, 16));
    ASSERT_TRUE(end) << "the read never saw the close";
    EXPECT_EQ(end->error, asio::error::eof);
    EXPECT_EQ(end->bytes, "");
  }
}

TEST(ShortReadSocket, AWaitingReadIsCancelledAndTheNextOneStillReads) {
  struct Case {
    const char* name;
    std::function<void(tcp::socket&, asio::cancellation_signal&)> cancel;
  };
  const Case cases[] = {
      {"through its cancellation slot",
       [](tcp::socket&, asio::cancellation_signal& s) { s.emit(asio::cancellation_type::terminal); }},
      {"by the socket's cancel", [](tcp::socket& socket, asio::cancellation_signal&) { socket.cancel(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    ShortReadSocket reads(pair.ours);
    asio::cancellation_signal signal;
    auto cancelled = [&]() -> asio::awaitable<Read> {
      std::string space(16, '\0');
      asio::steady_timer timer(pair.context, std::chrono::milliseconds(30));
      timer.async_wait([&](boost::system::error_code) { c.cancel(pair.ours, signal); });
      reads.expect_message_start();
      auto [error, n] =
          co_await reads.async_read_some(asio::buffer(space), asio::bind_cancellation_slot(signal.slot(), kAwait));
      space.resize(n);
      co_return Read{error, space};
    };
    auto first = pair.run(cancelled());
    ASSERT_TRUE(first) << "the cancelled read didn't end";
    EXPECT_EQ(first->error, asio::error::operation_aborted);
    pair.send("ab");
    pair.settle();
    auto second = pair.run(read_into(reads, 16, Start::Message));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->bytes, "ab");
  }
}

}  // namespace
