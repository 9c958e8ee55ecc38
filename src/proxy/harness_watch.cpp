#include "proxy/harness_watch.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <utility>

namespace asio = boost::asio;

HarnessWatch::Opened::Opened(HarnessWatches& watches, asio::ip::tcp::socket& harness)
    : watch_(std::make_shared<HarnessWatch>(watches, harness)) {
  std::lock_guard lock(watches.mutex_);
  watch_->next_ = watches.first_;
  if (watch_->next_) watch_->next_->previous_ = watch_.get();
  watches.first_ = watch_.get();
}

HarnessWatch::HarnessWatch(HarnessWatches& watches, asio::ip::tcp::socket& harness)
    : watches_(watches), executor_(harness.get_executor()), harness_(&harness) {}

void HarnessWatch::close() {
  {
    std::lock_guard lock(watches_.mutex_);
    (previous_ ? previous_->next_ : watches_.first_) = next_;
    if (next_) next_->previous_ = previous_;
  }
  stop_waiting();
  harness_ = nullptr;
}

void HarnessWatch::begin() {
  gone_ = false;
  busy_ = true;
  ++request_;
  waiting_since_.store(watches_.sweeps_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  // After the sweep number: a sweep that sees this request sees when it began.
  waiting_request_.store(request_, std::memory_order_release);
}

void HarnessWatch::end() {
  waiting_request_.store(0, std::memory_order_relaxed);
  busy_ = false;
  action_ = nullptr;
  stop_waiting();
}

void HarnessWatch::stop_waiting() {
  armed_ = 0;
  rearm_ = 0;
  if (waiting_) cancel_.emit(asio::cancellation_type::terminal);
}

bool HarnessWatch::armed_for(std::uint64_t request) const {
  return harness_ != nullptr && busy_ && request == request_ && armed_ == request;
}

void HarnessWatch::arm(std::uint64_t request) {
  if (harness_ == nullptr || !busy_ || request != request_) return;
  armed_ = request;
  // A wait of an earlier request is still to end: its handler starts this one,
  // so that the cancellation's memory is never reused under a wait.
  if (waiting_) {
    rearm_ = request;
    return;
  }
  watch(request);
}

// The wait comes first: a close that came before it raised no edge the wait
// could see, but the look right after finds it.
void HarnessWatch::watch(std::uint64_t request) {
  wait(request);
  look(request);
}

void HarnessWatch::wait(std::uint64_t request) {
  waiting_ = true;
  harness_->async_wait(asio::socket_base::wait_read,
                       asio::bind_cancellation_slot(cancel_.slot(), [self = shared_from_this(),
                                                                     request](const boost::system::error_code& error) {
                         self->woke(error, request);
                       }));
}

void HarnessWatch::woke(const boost::system::error_code& error, std::uint64_t request) {
  waiting_ = false;
  if (const std::uint64_t next = std::exchange(rearm_, 0); next != 0) {
    if (armed_for(next)) watch(next);
    return;
  }
  // Readable: gone, or a request came; else (a spurious wake) wait again.
  if (!error && armed_for(request)) watch(request);
}

void HarnessWatch::look(std::uint64_t request) {
  if (!armed_for(request)) return;
  asio::ip::tcp::socket& socket = *harness_;
  boost::system::error_code error;
  // The peek must not block: the proxy's sockets are non-blocking already.
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  char byte = 0;
  const std::size_t n = socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, error);
  if (error == asio::error::would_block || error == asio::error::try_again) return;
  // Gone, or a pipelined request that the connection reads next: this request is watched no more.
  stop_waiting();
  if (!error && n > 0) return;
  gone_ = true;
  if (const Action action = std::exchange(action_, nullptr)) action(context_);
}

void HarnessWatches::sweep() {
  std::lock_guard lock(mutex_);
  const std::uint64_t previous = sweeps_.load(std::memory_order_relaxed);
  sweeps_.store(previous + 1, std::memory_order_relaxed);
  for (HarnessWatch* watch = first_; watch != nullptr; watch = watch->next_) {
    const std::uint64_t request = watch->waiting_request_.load(std::memory_order_acquire);
    if (request == 0 || request == watch->posted_for_) continue;
    if (watch->waiting_since_.load(std::memory_order_relaxed) >= previous) continue;
    watch->posted_for_ = request;
    asio::post(watch->executor_, [self = watch->shared_from_this(), request] { self->arm(request); });
  }
}
