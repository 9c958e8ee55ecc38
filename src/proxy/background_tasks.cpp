#include "proxy/background_tasks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

namespace asio = boost::asio;

boost::asio::awaitable<bool> TaskStop::sleep(std::chrono::steady_clock::duration duration) {
  if (requested_) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // Listed while it waits, so that request() can end it; taken off however the
  // wait ends, the frame's destruction included.
  struct Listed {
    std::list<asio::steady_timer*>& list;
    std::list<asio::steady_timer*>::iterator at;
    ~Listed() { list.erase(at); }
  } listed{sleeping_, sleeping_.insert(sleeping_.end(), &timer)};
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !requested_;
}

void TaskStop::request() {
  requested_ = true;
  for (asio::steady_timer* timer : sleeping_) timer->cancel();
}

BackgroundTasks::BackgroundTasks(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

void BackgroundTasks::start(boost::asio::awaitable<void> task) {
  // Counted before the spawn, which may end it at once; a spawn that throws
  // (out of memory) started nothing, and ended() mustn't wait for it.
  ++running_->count;
  try {
    // An exception that ends a task ends that task only.
    asio::co_spawn(executor_, std::move(task), [running = running_](const std::exception_ptr&) {
      if (--running->count == 0 && running->waiter) running->waiter->cancel();
    });
  } catch (...) {
    --running_->count;
    throw;
  }
}

boost::asio::awaitable<void> BackgroundTasks::ended() {
  if (running_->count == 0) co_return;
  asio::steady_timer timer(executor_, asio::steady_timer::time_point::max());
  running_->waiter = &timer;
  while (running_->count != 0) (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  running_->waiter = nullptr;
}
