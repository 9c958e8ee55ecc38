#include "proxy/harness_watch.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <utility>

namespace asio = boost::asio;

// One armed watch, shared by the handlers that run for it. Made by a sweep;
// from then on touched only on the connection's executor, where the request
// ends too: `watch` is cleared when it does, and every handler looks at it
// first.
struct HarnessWatch::Armed : std::enable_shared_from_this<Armed> {
  explicit Armed(HarnessWatch* w) : watch(w) {}

  // Waits for readability first, then looks: a close that came before the
  // wait raised no edge the wait could see, but the look finds it.
  void start() {
    if (!watch) return;
    wait();
    look();
  }

  void wait() {
    waiting = true;
    watch->harness_.async_wait(asio::socket_base::wait_read,
                               asio::bind_cancellation_slot(cancel.slot(), [self = shared_from_this()](
                                                                               const boost::system::error_code& error) {
                                 self->waiting = false;
                                 // Readable: gone, or a request came. Else (a
                                 // spurious wake) wait again, then look again.
                                 if (!error) self->start();
                               }));
  }

  // Whether the harness is still there with nothing sent: worth waiting on.
  bool look() {
    if (!watch) return false;
    asio::ip::tcp::socket& socket = watch->harness_;
    boost::system::error_code error;
    // The peek must not block: the proxy's sockets are non-blocking already.
    if (!socket.non_blocking()) socket.non_blocking(true, error);
    char byte = 0;
    const std::size_t n = socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, error);
    if (error == asio::error::would_block || error == asio::error::try_again) return true;
    if (error || n == 0) {
      watch->harness_gone();
    }
    // Gone, or a pipelined request that the connection reads next: done.
    end();
    return false;
  }

  void end() {
    watch = nullptr;
    if (waiting) cancel.emit(asio::cancellation_type::terminal);
  }

  HarnessWatch* watch;
  asio::cancellation_signal cancel;
  bool waiting = false;
};

HarnessWatch::HarnessWatch(HarnessWatches& watches, asio::ip::tcp::socket& harness)
    : watches_(watches), harness_(harness) {
  std::lock_guard lock(watches_.mutex_);
  made_after_ = watches_.sweeps_;
  previous_ = watches_.last_;
  if (previous_) {
    previous_->next_ = this;
  } else {
    watches_.first_ = this;
  }
  watches_.last_ = this;
}

HarnessWatch::~HarnessWatch() {
  std::shared_ptr<Armed> armed;
  {
    std::lock_guard lock(watches_.mutex_);
    if (listed_) {
      (previous_ ? previous_->next_ : watches_.first_) = next_;
      (next_ ? next_->previous_ : watches_.last_) = previous_;
    }
    armed = std::move(armed_);
  }
  if (armed && armed->watch) armed->end();
}

void HarnessWatch::harness_gone() {
  gone_ = true;
  if (auto action = std::exchange(action_, nullptr)) action();
}

void HarnessWatches::sweep() {
  std::lock_guard lock(mutex_);
  const std::uint64_t previous = sweeps_++;
  while (first_ && first_->made_after_ < previous) {
    HarnessWatch* watch = first_;
    first_ = watch->next_;
    (first_ ? first_->previous_ : last_) = nullptr;
    watch->listed_ = false;
    watch->armed_ = std::make_shared<HarnessWatch::Armed>(watch);
    asio::post(watch->harness_.get_executor(), [armed = watch->armed_] { armed->start(); });
  }
}
