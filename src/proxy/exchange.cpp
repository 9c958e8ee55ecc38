#include "proxy/exchange.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// How long a lingering close may read what the client still sends.
constexpr auto kLingerTime = std::chrono::seconds(5);

}  // namespace

struct ReadStallTimer::State {
  State(ProxyStream& s, std::chrono::steady_clock::duration l)
      : stream(s), timer(s.get_executor()), limit(l), last(std::chrono::steady_clock::now()) {}
  ProxyStream& stream;
  asio::steady_timer timer;
  std::chrono::steady_clock::duration limit;
  std::chrono::steady_clock::time_point last;  // when a read last brought bytes
  bool armed = true;
  bool expired = false;
};

// One timer for all the reads: when it fires early (bytes came meanwhile) it
// waits again for the rest of the limit.
void ReadStallTimer::wait_for_stall(std::shared_ptr<State> state) {
  state->timer.expires_at(state->last + state->limit);
  state->timer.async_wait([state](boost::system::error_code error) {
    if (error || !state->armed) return;
    if (std::chrono::steady_clock::now() < state->last + state->limit) return wait_for_stall(state);
    state->expired = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(state->stream).socket().cancel(ignored);
  });
}

ReadStallTimer::ReadStallTimer(ProxyStream& stream, std::chrono::steady_clock::duration limit)
    : state_(std::make_shared<State>(stream, limit)) {
  wait_for_stall(state_);
}

ReadStallTimer::~ReadStallTimer() {
  state_->armed = false;
  state_->timer.cancel();
}

void ReadStallTimer::progress() { state_->last = std::chrono::steady_clock::now(); }

bool ReadStallTimer::expired() const { return state_->expired; }

boost::asio::awaitable<void> linger_close(ProxyStream& stream, http_client::ShortReadSocket& reads,
                                          std::size_t byte_limit) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 16 * 1024> scratch;
  std::size_t total = 0;
  ReadStallTimer deadline(stream, kLingerTime);  // told of no progress: a limit for the whole linger
  while (total < byte_limit) {
    auto [error, n] = co_await reads.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (error) break;
    total += n;
  }
}

